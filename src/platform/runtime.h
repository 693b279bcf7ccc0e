// The program frame's runtime: termination handlers run in reverse order of
// installation however the program ends (normal end, Halt, RunError, or an
// arithmetic or memory fault turned into a run-time error of the 200 range).
//
// Halt and RunError unwind to RunProgram, which runs the handlers and returns
// the exit code, so tests can run a program's Run() in-process. A fault signal
// (SIGFPE 200, SIGSEGV/SIGBUS 216) runs the handlers from the signal handler
// and exits the process.
#pragma once

#include <cstdint>
#include <functional>

namespace qp {

// What the termination handlers see, and may change.
struct ExitState {
  int exit_code = 0;
  // A failure location is present only when the program ends through a
  // run-time error; the handler that reports it clears it.
  bool has_failure_location = false;
  uint16_t failure_segment = 0;
  uint16_t failure_offset = 0;
};

using TerminationHandler = std::function<void(ExitState&)>;

// Installs a handler; the last installed runs first.
void AddTerminationHandler(TerminationHandler handler);

// Halt and RunError are called on the program's thread. Outside RunProgram
// they run the handlers and exit the process.
// Ends the program with an exit code (low 8 bits reach the host).
[[noreturn]] void Halt(int exit_code);
// Ends the program through a run-time error: exit code = code, with the
// failure location taken from the caller's code address (split into halves).
[[noreturn]] void RunError(int code);
[[noreturn]] void RunErrorAt(int code, uintptr_t code_address);

// Runs body(); Halt/RunError inside it end here. Runs the termination handlers
// (newest first) and returns the exit code in 0..255. Handlers are cleared
// afterwards, so RunProgram can be called again (tests).
int RunProgram(const std::function<int()>& body);

// True while termination handlers run (a Halt inside one only ends it).
bool Terminating();

// Host programs: turns SIGFPE (200) and SIGSEGV/SIGBUS (216) into run-time
// errors, and SIGINT/SIGTERM/SIGHUP into a pending interrupt that ends the
// program with exit code 255 at its next wait or screen output
// (CheckInterrupt). A second such signal before that, or 3 seconds without
// reaching one, ends the process at once after the emergency restore.
void InstallSignalHandlers();
// Halts with 255 when an interrupt signal is pending (not while terminating).
void CheckInterrupt();
// Async-signal-safe cleanup run before the process dies from a signal without
// running the termination handlers (the terminal's modes). One at a time.
void SetEmergencyRestore(void (*restore)());

// The host's physical memory in bytes (0 when it cannot be told); programs
// size their caches from it.
int64_t PhysicalMemoryBytes();

}  // namespace qp
