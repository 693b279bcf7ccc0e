// Files rewritten whole, replaced in one step: the new contents go to a
// temporary file "QP<pid>_<n>.$$$" in the target's directory, which is synced,
// renamed over the target, and the directory synced, so that a kill or a power
// cut leaves either the old file or the new one, never an empty or short one.
// Also the directory sync and the replacing rename that crash-safe updates of
// several files are built from.
//
// The replacement keeps the old file's mode, and its owner and group where the
// process may set them. A symbolic link stays a link: its final target is
// replaced. Where the directory cannot be written but the file can, the file
// is rewritten in place (then, and only then, a failure can leave it short).
// Temporary files of processes that no longer run are removed by the first
// replacement a process makes in that directory.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace qp::dosfs {

namespace internal {
// A directory as it was just before one of our own changes to it (kept by the
// file services' listing cache).
struct DirSnapshot {
  bool known = false;
  uint64_t dev = 0;
  uint64_t ino = 0;
  timespec mtime{};
};
}  // namespace internal

// Whether Commit syncs the directory after the rename (the rename is then on
// the disk when Commit returns), or leaves that to the caller, who replaces a
// batch of files in one directory and syncs it once with SyncDirectoryOf.
// Either way the file's data is on the disk before the rename.
enum class DirectorySync { kNow, kByCaller };

// Fault-injection counts: Begin is a create, each Write a write, Commit a
// close and a rename.
class ReplacementFile final {
 public:
  ReplacementFile() = default;
  // An uncommitted replacement is abandoned: the temporary file goes, the
  // target stays as it was.
  ~ReplacementFile();
  ReplacementFile(ReplacementFile&& other) noexcept;
  ReplacementFile& operator=(ReplacementFile&& other) noexcept;
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Starts replacing the file at `dos_path` (created when it does not exist).
  static Result<ReplacementFile> Begin(std::string_view dos_path);

  bool is_open() const { return fd_ >= 0; }
  // True when the directory could not be written and the target is rewritten
  // in place.
  bool in_place() const { return temp_.empty() && fd_ >= 0; }
  // Appends all n bytes: 0, or 101 when the disk is full or the write short.
  [[nodiscard]] int Write(const void* buffer, size_t n);
  [[nodiscard]] int Write(std::string_view bytes) { return Write(bytes.data(), bytes.size()); }
  // Starts putting the bytes written so far on the disk without waiting for
  // them, so that Commit's sync finds the work done. A batch that starts every
  // file's write-back before it commits the first lets the file system put
  // them all on the disk in one go rather than one file per sync.
  void StartWriteback();
  // Puts the new contents in the target's place; closes either way. A failure
  // leaves the old file (in place: possibly cut) and no temporary file.
  [[nodiscard]] int Commit(DirectorySync sync = DirectorySync::kNow);

 private:
  void Abandon();
  void RemoveTemp();

  int fd_ = -1;
  std::string target_;  // host path of the file replaced
  std::string temp_;    // host path of the temporary file; "" in place
  int64_t written_ = 0;
};

// True when the file at `dos_path` is a regular file that already holds
// exactly `bytes` and they are on the disk: its data is synced here, which
// costs little when it is there already (as after an earlier replacement) and
// covers a file someone else wrote without a sync. A caller may then leave the
// file as it stands in place of a replacement, with the same guarantee once
// it syncs the directory. False when it differs, cannot be read or the sync
// fails: a replacement then reports what is wrong. The file is only read.
bool HoldsDurably(std::string_view dos_path, std::string_view bytes);

// Replaces a file's contents with `bytes` through a ReplacementFile.
[[nodiscard]] int ReplaceFile(std::string_view dos_path, std::string_view bytes);

// Syncs the directory that holds `dos_path`, so that a rename, create or
// delete in it survives a power cut.
[[nodiscard]] int SyncDirectoryOf(std::string_view dos_path);

// Renames `from` to `to` replacing an existing `to` in one step (the host's
// rename; DOS Rename refuses an existing target), then syncs the directory.
// Counted as a rename.
[[nodiscard]] int RenameOver(std::string_view from_dos_path, std::string_view to_dos_path);

}  // namespace qp::dosfs
