// Test seam of the file services: fails the Nth operation of a kind with a
// chosen DOS error, in-process (tests) or through the environment variable
// QP_FAULT="op:n:code[,op:n:code...]" (e2e runs of the real programs), where op
// is create, open, read, write, rename, delete or close and n counts from 1.
// MakeDir counts as a create and Truncate as a write; OpenAppend is an open
// of an existing file and a create of a new one; ReplaceFile does one create,
// one write, one close and one rename.
//
// The crash point ends the process at once, as SIGKILL would, at the Nth file
// operation of any kind (before it happens): in-process with CrashAt, or with
// QP_CRASH=n. It shows what a kill at that moment leaves on the disk.
#pragma once

namespace qp::dosfs::faults {

enum class Op { kCreate, kOpen, kRead, kWrite, kRename, kDelete, kClose, kCount };

// The Nth (1-based) operation of `op` from now on fails with `dos_error`.
void FailNth(Op op, int n, int dos_error);
void Reset();
// Number of operations of `op` seen since the last Reset.
int Count(Op op);
// Called by the file services before each operation: the DOS error to fail
// with, or 0 to go on.
int Check(Op op);
// The Nth (1-based) file operation of any kind from now on kills the process
// with SIGKILL; 0 disarms. Reset disarms too.
void CrashAt(int n);
// Number of file operations of every kind seen since the last Reset.
int TotalCount();
// Reads QP_FAULT and QP_CRASH once at program start; QP_CRASH is then taken
// out of the environment.
void LoadFromEnvironment();

}  // namespace qp::dosfs::faults
