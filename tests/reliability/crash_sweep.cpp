#include "crash_sweep.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/fault_injection.h"

namespace qp::reliability {
namespace {

namespace fs = std::filesystem;
namespace faults = dosfs::faults;

void Prepare(const CrashScenario& s, const std::string& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  WriteTree(dir, s.start);
}

Files Leftover(const CrashScenario& s, const std::string& dir) {
  Files files = ReadTree(dir);
  for (const std::string& name : s.volatile_files) files.erase(name);
  return files;
}

RunOutcome RunHere(const CrashScenario& s, const std::function<int(std::string*)>& run,
                   const std::string& dir) {
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  RunOutcome r;
  r.exit_code = run(&r.screen);
  fs::current_path(old);
  r.files = Leftover(s, dir);
  return r;
}

// Runs the first run in a child killed at file operation n; true when the
// kill came (a run may end before its nth operation).
bool RunKilledAt(const CrashScenario& s, const std::string& dir, int n) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    fs::current_path(dir);
    faults::Reset();
    faults::CrashAt(n);
    std::string screen;
    const int code = s.run(&screen);
    _exit(code);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The sweeps' directories stay until the process ends, so that no later
// sweep's directory reuses one of their inodes (see CrashSweep).
void RemoveAtExit(const std::string& root) {
  static auto* roots = new std::vector<std::string>;
  if (roots->empty()) {
    std::atexit([] {
      std::error_code ec;
      for (const std::string& r : *roots) fs::remove_all(r, ec);
    });
  }
  roots->push_back(root);
}

}  // namespace

std::vector<std::string> TemporaryFiles(const Files& files) {
  std::vector<std::string> temps;
  for (const auto& [name, bytes] : files) {
    const std::string base = fs::path(name).filename().string();
    if (base.starts_with("QP") && base.ends_with(".$$$")) temps.push_back(name);
  }
  return temps;
}

CrashFigures CrashSweep(const std::string& name, const CrashScenario& scenario,
                        const std::string& recovery_sign) {
  CrashFigures figures;
  char templ[] = "/tmp/qp-crash-XXXXXX";
  const std::string root = mkdtemp(templ);
  // Every run in the same directory (programs write where they run into
  // their files); each earlier one is moved aside and kept to the end, so
  // that no fresh one reuses its inode: the file services look at a
  // directory's stale temporary files once per process.
  const std::string dir = root + "/run";

  faults::Reset();
  Prepare(scenario, dir);
  const RunOutcome clean = RunHere(scenario, scenario.run, dir);
  const int operations = faults::TotalCount();
  EXPECT_EQ(clean.exit_code, 0) << name << " clean run:\n" << clean.screen;

  for (int n = 1; n <= operations; ++n) {
    const std::string where = name + ": killed at file operation " + std::to_string(n);
    fs::rename(dir, root + "/done" + std::to_string(n));
    Prepare(scenario, dir);
    if (!RunKilledAt(scenario, dir, n)) {
      ADD_FAILURE() << where << ": the run was not killed";
      continue;
    }
    ++figures.points;
    RunOutcome killed;
    killed.exit_code = -1;
    killed.files = Leftover(scenario, dir);
    std::string problem = scenario.check_killed ? scenario.check_killed(clean, killed) : "";
    RunOutcome again;
    if (problem.empty()) {
      faults::Reset();
      again = RunHere(scenario, scenario.run_again, dir);
      problem = scenario.check_again(clean, again);
      if (problem.empty() && again.screen.find(recovery_sign) != std::string::npos) {
        ++figures.recovered;
      }
    }
    if (problem.empty()) {
      ++figures.survived;
    } else {
      ADD_FAILURE() << where << ": " << problem << "\n" << again.screen;
    }
  }
  faults::Reset();
  RemoveAtExit(root);
  std::printf("crash sweep %s: %d kills, %d survived (%d recovered by the next run)\n",
              name.c_str(), figures.points, figures.survived, figures.recovered);
  std::fflush(stdout);
  return figures;
}

}  // namespace qp::reliability
