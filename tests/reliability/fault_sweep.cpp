/*
 * Measures how a program scenario bears single file-operation failures. One clean run gives the
 * reference outcome and the number of operations of each kind; the scenario is then rerun for
 * every kind, occurrence and error code, with just that one operation set to fail. Each run starts
 * from a rebuilt directory, and its exit code, files, screen and open descriptors decide whether
 * it survived. The fault injector is shared state outside the runs, so it is reset around each of
 * them and its counts are read before the next reset.
 */
#include "fault_sweep.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fault_injection.h"
#include "support/temp_dir.h"

namespace qp::reliability {
namespace {

namespace fs = std::filesystem;
namespace faults = dosfs::faults;

// What the process has open: descriptor number and target.
std::map<std::string, std::string> OpenDescriptors() {
  // With the error code, a listing that cannot be opened gives an empty map instead of an
  // exception.
  std::map<std::string, std::string> open;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    open[entry.path().filename().string()] = fs::read_symlink(entry.path(), ec).string();
  }
  return open;
}

// Each code is a separate fault point: three opens in the clean run, with codes 5 and 100, give
// six runs.
struct FaultKind {
  faults::Op op;
  const char* name;
  std::vector<int> codes;
};

// Writes fail as a full disk, reads as a read error; the other operations as
// access denied and, where the host can give one, an I/O error.
const std::vector<FaultKind>& Kinds() {
  static const std::vector<FaultKind> kinds = {
      {faults::Op::kCreate, "create", {5, 101}}, {faults::Op::kOpen, "open", {5, 100}},
      {faults::Op::kRead, "read", {100}},        {faults::Op::kWrite, "write", {101}},
      {faults::Op::kRename, "rename", {5}},      {faults::Op::kDelete, "delete", {5}},
      {faults::Op::kClose, "close", {101}},
  };
  return kinds;
}

// A visible failure: the run-time error report, a BEL-led alert, or a line
// the program shows when it gives up on a file.
bool Reported(const Scenario& s, const RunOutcome& r) {
  for (const char* sign : {"Runtime error", "\a\a", "Could not", "Error "}) {
    if (r.screen.find(sign) != std::string::npos) return true;
  }
  for (const std::string& sign : s.messages) {
    if (r.screen.find(sign) != std::string::npos) return true;
  }
  // The report file counts even when the screen shows nothing, unless the scenario lists it as
  // volatile, since RunOnce has then already erased it.
  return r.files.count("ERROR.ERR") != 0;
}

// Gives names only, such as "A differs; B added; ", and an empty text for equal trees.
std::string Differences(const Files& want, const Files& got) {
  std::string text;
  for (const auto& [name, bytes] : want) {
    auto it = got.find(name);
    if (it == got.end()) {
      text += name + " missing; ";
    } else if (it->second != bytes) {
      text += name + " differs; ";
    }
  }
  for (const auto& [name, bytes] : got) {
    if (want.count(name) == 0) text += name + " added; ";
  }
  return text;
}

// Starts from an emptied directory so that nothing a previous run left can influence this one.
RunOutcome RunOnce(const Scenario& s, const std::string& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  WriteTree(dir, s.start);
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  RunOutcome r;
  r.exit_code = s.run(&r.screen);
  fs::current_path(old);
  r.files = ReadTree(dir);
  // Erased from the clean and the faulted outcome alike, so the sweep can compare whole file maps
  // with ==.
  for (const std::string& name : s.volatile_files) r.files.erase(name);
  return r;
}

}  // namespace

// Directories get an entry of their own with empty contents, so a run that fails to make an empty
// directory still differs from the clean one.
Files ReadTree(const std::string& dir) {
  Files files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(entry.path(), dir).string();
    if (entry.is_directory()) {
      files[rel + "/"] = "";
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      files[rel] = ss.str();
    }
  }
  return files;
}

void WriteTree(const std::string& dir, const Files& files) {
  for (const auto& [name, bytes] : files) {
    const fs::path p = fs::path(dir) / name;
    if (name.ends_with("/")) {
      fs::create_directories(p);
      continue;
    }
    // Lets a file map name "bbs/X" without an entry for "bbs/".
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
}

SweepFigures Sweep(const std::string& name, const Scenario& scenario) {
  SweepFigures figures;
  const testing::TempDir root;
  const std::string dir = root.File("run");

  faults::Reset();
  const RunOutcome clean = RunOnce(scenario, dir);
  EXPECT_EQ(clean.exit_code, 0) << name << " clean run:\n" << clean.screen;
  std::map<faults::Op, int> counts;
  for (const FaultKind& k : Kinds()) counts[k.op] = faults::Count(k.op);

  for (const FaultKind& k : Kinds()) {
    for (int n = 1; n <= counts[k.op]; ++n) {
      for (int code : k.codes) {
        const std::string where =
            name + ": " + k.name + " #" + std::to_string(n) + " fails with " + std::to_string(code);
        const auto fds_before = OpenDescriptors();
        faults::Reset();
        faults::FailNth(k.op, n, code);
        const RunOutcome r = RunOnce(scenario, dir);
        // Disarms the fault before anything else, in case the run ended without reaching it.
        faults::Reset();
        ++figures.points;
        std::string problem;
        for (const auto& [fd, target] : OpenDescriptors()) {
          // (The listing's own descriptor shows as /proc/<pid>/fd.)
          if (fds_before.count(fd) == 0 && !target.starts_with("/proc/"))
            problem = "descriptor " + fd + " left open: " + target;
        }
        if (r.exit_code == 0 && r.files == clean.files) {
          ++figures.unaffected;
        } else if (r.exit_code == 0) {
          // Success is only right with the clean run's result, or a designed
          // degraded one.
          if (!scenario.degraded || scenario.degraded(clean, r).empty()) {
            problem = "a failure reported as success: " + Differences(clean.files, r.files);
          } else {
            ++figures.degraded;
          }
        } else {
          // Counted by exit code before the message is looked for, so a run can be in this figure
          // and still not have survived.
          ++figures.failed_visibly;
          if (!Reported(scenario, r))
            problem = "exit " + std::to_string(r.exit_code) + " without a message";
        }
        // Called for failed and successful runs alike, but only while no problem is known, so it
        // cannot replace an earlier finding.
        if (problem.empty() && scenario.check) problem = scenario.check(clean, r);
        if (problem.empty()) {
          ++figures.survived;
        } else {
          ADD_FAILURE() << where << ": " << problem << "\n" << r.screen;
        }
      }
    }
  }
  std::printf(
      "fault sweep %s: %d points, %d survived (%d failed visibly, %d unaffected, %d degraded)\n",
      name.c_str(), figures.points, figures.survived, figures.failed_visibly, figures.unaffected,
      figures.degraded);
  std::fflush(stdout);
  return figures;
}

}  // namespace qp::reliability
