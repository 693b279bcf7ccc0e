/*
 * Runs programs as child processes for tests, either in the foreground with their output captured
 * through pipes or in the background with it written to a file. Both ways fork, set up
 * descriptors, directory and environment in the child, then call execve, with exit code 127 if a
 * setup check or execve fails. The background object owns its child's pid until the child is
 * reaped, and its polling and waiting share that pid and the stored exit code. Loopback socket
 * helpers and a polling wait serve tests that talk to a running program.
 */
#include "support/program_runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace qp::e2e {

std::string ProgramPath(const std::string& name) { return std::string(QP_BIN_DIR) + "/" + name; }

// The script sees the directory as $1 and the program directory as $2; it stays in the test's
// current directory, as no cwd is set.
RunResult RunSampleScript(const std::string& script, const TempDir& dir,
                          std::vector<std::string> env, int timeout_ms) {
  RunOptions o;
  o.args = {std::string(QP_SOURCE_DIR) + "/samples/" + script, dir.path(), QP_BIN_DIR};
  o.env = std::move(env);
  o.timeout_ms = timeout_ms;
  return Run("/bin/sh", o);
}

// command -v only looks the names up and starts neither program; the status is 0 only if both are
// found.
bool HaveLrzsz() {
  return std::system("command -v rz >/dev/null && command -v sz >/dev/null") == 0;
}

// Feeds input and drains both outputs in one poll loop, so a program blocked on a full pipe can't
// deadlock with the test. If a pipe can't be made, the default result comes back with exit code
// -1.
RunResult Run(const std::string& program, const RunOptions& options) {
  RunResult result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) return result;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    if (options.stdout_path.empty()) {
      dup2(out_pipe[1], 1);
    } else {
      int fd = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) _exit(127);
      dup2(fd, 1);
      close(fd);
    }
    dup2(err_pipe[1], 2);
    // The originals must go once duplicated: a child holding in_pipe[1] would never see the end of
    // its own input.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      close(fd);
    for (int fd : options.closed_descriptors) close(fd);
    // Groups go first and the user last, because after setuid the process no longer has the right
    // to change its groups.
    if (options.run_as_user != -1 &&
        (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(options.run_as_user)) != 0 ||
         setuid(static_cast<uid_t>(options.run_as_user)) != 0)) {
      _exit(127);
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "TZ=UTC"};
    for (const auto& e : options.env) env.push_back(e);
    // The pointers are taken only once env is complete, since a later push_back could move the
    // strings they point into.
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = program;
    argv.push_back(prog.data());
    std::vector<std::string> args = options.args;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execve(prog.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // With the child's ends left open here, the reads below would never reach end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // A program may exit without reading its input; the write then fails with EPIPE and closes in_fd
  // instead of killing the test process.
  signal(SIGPIPE, SIG_IGN);
  fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  size_t in_pos = 0;
  int in_fd = in_pipe[1];
  if (options.stdin_data.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  if (!options.stdout_path.empty()) {
    close(out_fd);
    out_fd = -1;
  }
  while (out_fd >= 0 || err_fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // The cast drops fractions, so 0.9 ms left counts as 0 and ends the run; output read so far is
    // kept.
    if (left <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    // A timeout or an interrupted poll goes back to the deadline check.
    if (poll(fds, n, static_cast<int>(left)) <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w =
            write(in_fd, options.stdin_data.data() + in_pos, options.stdin_data.size() - in_pos);
        if (w > 0) in_pos += static_cast<size_t>(w);
        // If the first write takes 65536 of 100000 bytes, in_pos keeps the place and the next
        // round offers the other 34464. Closing after the last byte gives the program its end of
        // input.
        if (w < 0 || in_pos >= options.stdin_data.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      std::string& sink = fds[i].fd == out_fd ? result.out : result.err;
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
      } else {
        close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  // Descriptors remain open here after a timeout, or when the program closed its outputs before
  // taking all its input.
  for (int fd : {in_fd, out_fd, err_fd})
    if (fd >= 0) close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // A program killed by a signal or the time limit keeps the default -1.
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace qp::e2e

namespace qp::e2e {

// Returns without waiting, so the caller must reap the pid, as Background does.
pid_t StartToFile(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env, const std::string& cwd,
                  const std::string& out_path) {
  std::vector<std::string> all_env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  // Sanitizer settings reach the programs of a sanitized build.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) all_env.push_back(std::string(name) + "=" + v);
  }
  all_env.insert(all_env.end(), env.begin(), env.end());
  std::vector<std::string> all_args = {program};
  all_args.insert(all_args.end(), args.begin(), args.end());
  const pid_t pid = fork();
  if (pid == 0) {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // Only the standard descriptors reach the program, so that what it has
    // open is what it opened itself.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    std::vector<char*> envp, argv;
    for (auto& e : all_env) envp.push_back(e.data());
    for (auto& a : all_args) argv.push_back(a.data());
    envp.push_back(nullptr);
    argv.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

Background::Background(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const std::string& cwd,
                       const std::string& out_path)
    : pid_(StartToFile(program, args, env, cwd, out_path)), out_path_(out_path) {}

// A positive pid_ means the child is not yet reaped, so the signal can't reach an unrelated
// process that was given the same number.
Background::~Background() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Also reaps: the first call after the exit stores the code and clears pid_, so later calls return
// false without another waitpid.
bool Background::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return false;
  }
  return true;
}

int Background::Wait(int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (running() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Asks again because the program may have ended during the last sleep; its real exit code then
  // counts.
  if (running()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
  }
  return exit_code_;
}

// Reads the file afresh on each call, so it also shows partial output while the program runs.
std::string Background::Output() const {
  std::ifstream in(out_path_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// With SOCK_NONBLOCK the returned descriptor may still be connecting, so the caller has to wait
// before using it.
int ConnectToLoopback(int port, int flags) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 &&
      errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// The port stays 0 for bind, which makes the kernel choose a free one; getsockname then reads it
// back.
int ListenOnLoopback(int backlog, int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// The condition is tested before the clock, so done() runs at least once even with a timeout of 0,
// and once more after the last sleep.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace qp::e2e
