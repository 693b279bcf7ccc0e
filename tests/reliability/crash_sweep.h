// Crash sweeps: a program scenario is run once cleanly to count its file
// operations, then once per operation N in a child process killed (SIGKILL)
// at the Nth, each in a fresh copy of the scenario's files. The files the
// kill left are checked, then the program is run again as a sysop would, and
// that run must complete with nothing lost.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "fault_sweep.h"

namespace qp::reliability {

struct CrashScenario {
  Files start;  // the working directory before each first run
  // Runs the program in-process in the (current) working directory; the
  // first run and the sysop's second run.
  std::function<int(std::string* screen)> run;
  std::function<int(std::string* screen)> run_again;
  // What the kill left (`killed`, exit code -1): a description of a loss, or "".
  std::function<std::string(const RunOutcome& clean, const RunOutcome& killed)> check_killed;
  // The second run's outcome: a description of what went wrong, or "".
  std::function<std::string(const RunOutcome& clean, const RunOutcome& again)> check_again;
  std::vector<std::string> volatile_files;  // left out of every comparison
};

struct CrashFigures {
  int points = 0;     // file operations a run was killed at
  int survived = 0;   // kills after which nothing was lost and the next run completed
  int recovered = 0;  // of those, kills whose next run told of a recovery
};

// Runs the sweep; each point that breaks a requirement is a gtest failure.
// `recovery_sign` is the text by which the second run tells of a recovery.
// The figures also go to standard output as "crash sweep NAME: ...".
CrashFigures CrashSweep(const std::string& name, const CrashScenario& scenario,
                        const std::string& recovery_sign = "Interrupted");

// Names of the temporary files of replacements ("QP<pid>_<n>.$$$") in `files`.
std::vector<std::string> TemporaryFiles(const Files& files);

}  // namespace qp::reliability
