// Fault sweeps: a program scenario is run once cleanly to count its file
// operations, then once per operation with that operation failing, each in a
// fresh copy of the scenario's files. Every run must end (no crash, no hang),
// leak no descriptor, and either fail visibly with a non-zero exit or succeed
// with exactly the clean run's files; the scenario checks that nothing was
// lost either way.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qp::reliability {

// The files of a directory, by relative path (directories end with "/").
using Files = std::map<std::string, std::string>;

Files ReadTree(const std::string& dir);
void WriteTree(const std::string& dir, const Files& files);

struct RunOutcome {
  int exit_code = 0;
  std::string screen;
  Files files;  // the working directory afterwards
};

struct Scenario {
  Files start;  // the working directory before each run
  // Runs the program in-process in the (current) working directory.
  std::function<int(std::string* screen)> run;
  // Extra check of every faulted run (data kept whatever happened): a
  // description of what went wrong, or "".
  std::function<std::string(const RunOutcome& clean, const RunOutcome& faulted)> check;
  // Screen texts by which the program tells of a failure, beside the common
  // ones (the run-time error report, alerts, "Could not", "Error ").
  std::vector<std::string> messages;
  // A success whose files differ from the clean run's is wrong unless this
  // explains it as designed degraded behaviour: the reason, or "".
  std::function<std::string(const RunOutcome& clean, const RunOutcome& faulted)> degraded;
  // Files whose contents may differ between runs (logs with time stamps).
  std::vector<std::string> volatile_files;
};

struct SweepFigures {
  int points = 0;    // fault points tried (operation, occurrence, error code)
  int survived = 0;  // runs that met every requirement
  int failed_visibly = 0;
  int unaffected = 0;  // succeeded with the clean result (the fault was handled)
  int degraded = 0;    // succeeded with a designed, shown or harmless difference
};

// Runs the sweep; each point that breaks a requirement is a gtest failure. The figures also go
// to standard output as "fault sweep NAME: ...".
SweepFigures Sweep(const std::string& name, const Scenario& scenario);

}  // namespace qp::reliability
