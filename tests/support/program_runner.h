// Runs the built programs as processes for end-to-end tests: environment,
// working directory and standard input chosen by the test, standard output,
// standard error and the exit code captured, a time limit enforced.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qp::e2e {

// End-to-end tests make their directories with the shared TempDir.
using testing::TempDir;

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal or the time limit
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

struct RunOptions {
  std::vector<std::string> args;  // parameters after the program name
  std::vector<std::string> env;   // "NAME=value" added to a minimal environment
  std::string stdin_data;         // bytes fed to standard input (closed after)
  std::string cwd;                // working directory ("" = current)
  int timeout_ms = 20000;
  // When set, standard output goes to this host file (such as /dev/full)
  // instead of being captured.
  std::string stdout_path;
  // Standard descriptors (0, 1, 2) the program is started with closed.
  std::vector<int> closed_descriptors;
  // When not -1 (and the tests run as root), the program runs as this user
  // and group.
  int run_as_user = -1;
};

// The host path of a built program ("axlecall", "qpmodem", ...).
std::string ProgramPath(const std::string& name);
// Runs a built program (or any host path) and waits for it.
RunResult Run(const std::string& program, const RunOptions& options);

// Starts `program` in the background with standard input /dev/null, standard
// output and errors to out_path, only the standard descriptors open, the
// working directory cwd ("" = current), a minimal environment plus the
// sanitizers' settings plus env. The child's pid, or -1.
pid_t StartToFile(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env, const std::string& cwd,
                  const std::string& out_path);

// A program running in the background (standard input /dev/null, its output
// and errors going to out_path), killed at destruction if still running.
class Background final {
 public:
  Background(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env, const std::string& cwd,
             const std::string& out_path);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool running();
  pid_t pid() const { return pid_; }
  // The exit code, or -1 when it was still running after timeout_ms (then killed).
  int Wait(int timeout_ms);
  std::string Output() const;

 private:
  pid_t pid_ = -1;
  int exit_code_ = -1;
  std::string out_path_;
};

// A TCP listener on 127.0.0.1 and an ephemeral port (*port), with the given
// backlog; -1 when it cannot be made.
int ListenOnLoopback(int backlog, int* port);
// A TCP connection to 127.0.0.1:port (`flags` such as SOCK_NONBLOCK added to
// the socket's type; a connection still in progress counts); -1 when it fails.
int ConnectToLoopback(int port, int flags = 0);

// Runs the demonstration script samples/<script> (such as
// "events/demo_event.sh") with /bin/sh on `dir` and the built programs, `env`
// added, for at most timeout_ms.
RunResult RunSampleScript(const std::string& script, const TempDir& dir,
                          std::vector<std::string> env, int timeout_ms);
// lrzsz's rz and sz, which the mail events' transfers run, are on the PATH.
bool HaveLrzsz();

// Polls done() every 20 ms for up to timeout_ms.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms);

}  // namespace qp::e2e
