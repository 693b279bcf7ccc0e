/*
 * Runs the programs under test as child processes, drives a raw TCP connection to the modem, and
 * sets up a hub directory where both meet. HubSite starts the modem first and learns its port from
 * the modem's log; StartHub then runs the hub on the same line path, and callers connect to that
 * port. Progress is seen by polling log files and /proc, so waits are loops with a time limit.
 * Proc gathers its peaks only when Sample or Running is called, so a test has to keep calling one
 * of them while the program lives.
 */
#include "hostile_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

namespace qp::reliability {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A file that cannot be opened reads as empty, so callers can poll a log that does not exist yet
// or the status of a process that has gone.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The condition is tested before the clock, so one that already holds succeeds even with a timeout
// of 0.
bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
  const auto start = Clock::now();
  while (!done()) {
    if (MsSince(start) > timeout_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

bool LongScenarios() {
  const char* v = std::getenv("QP_HOSTILE_LONG");
  return v != nullptr && std::string(v) == "1";
}

Proc::Proc(const std::string& program, const std::vector<std::string>& args,
           const std::vector<std::string>& env, const std::string& cwd,
           const std::string& out_path)
    : pid_(e2e::StartToFile(program, args, env, cwd, out_path)) {}

Proc::~Proc() {
  // SIGKILL cannot be ignored, so the blocking waitpid that reaps the child ends soon.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int Proc::OpenDescriptors() {
  if (pid_ <= 0) return -1;
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  // -1 means the directory could not be read at all; an error partway through returns the entries
  // counted so far.
  return ec && n == 0 ? -1 : n;
}

namespace {
long StatusField(pid_t pid, const std::string& field) {
  std::istringstream in(ReadText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a longer field name from matching. atol skips the blanks and stops at the
    // unit: "VmHWM:   5120 kB" gives 5120.
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}
}  // namespace

long Proc::RssKb() { return pid_ > 0 ? StatusField(pid_, "VmRSS") : 0; }

void Proc::Sample() {
  if (pid_ <= 0) return;
  // The kernel keeps VmHWM as a high-water mark, so memory peaks between samples still count,
  // while descriptors count only as open at this moment. A failed reading gives 0 or -1 and cannot
  // lower a peak.
  stats_.peak_hwm_kb = std::max(stats_.peak_hwm_kb, StatusField(pid_, "VmHWM"));
  stats_.peak_fds = std::max(stats_.peak_fds, OpenDescriptors());
}

void Proc::Terminate() {
  if (pid_ > 0) kill(pid_, SIGTERM);
}

bool Proc::Running() {
  if (pid_ <= 0) return false;
  // Sampled before waitpid, since reaping the child removes its /proc entry.
  Sample();
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Once reaped, the pid may be given to another process; -1 keeps later calls from signalling
    // or sampling it.
    pid_ = -1;
    return false;
  }
  return true;
}

int Proc::Wait(int timeout_ms) {
  const auto start = Clock::now();
  while (Running() && MsSince(start) < timeout_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Also false for a child reaped in the loop, whose stored exit code is then returned. A child
  // ended by a signal reports -1, like one killed here.
  if (Running()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
  }
  return exit_code_;
}

Caller::Caller(const std::string& port) : fd_(e2e::ConnectToLoopback(std::atoi(port.c_str()))) {}

Caller::~Caller() { Close(); }

void Caller::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool Caller::ReadUntil(const std::string& text, int timeout_ms) {
  const auto start = Clock::now();
  // Searches everything received since the connection was made, so text that arrived before this
  // call matches at once.
  while (fd_ >= 0 && received_.find(text) == std::string::npos) {
    const int64_t left = timeout_ms - MsSince(start);
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the time check, which works out the remaining
    // wait anew.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    received_.append(buf, static_cast<size_t>(n));
  }
  return fd_ >= 0;
}

// Waits for a text that is not expected to come, so it reads until the time is up or the line
// closes.
void Caller::Drain(int ms) { (void)ReadUntil(std::string(1, '\xff') + "never", ms); }

namespace {
// Sends as much of [data, data + n) as the peer takes before `deadline`.
size_t SendUntil(int fd, const char* data, size_t n, Clock::time_point deadline) {
  size_t sent = 0;
  while (fd >= 0 && sent < n && Clock::now() < deadline) {
    pollfd p{fd, POLLOUT, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // At least 1 ms: the remainder may round to 0 or turn negative after the loop's check, and a
    // negative timeout would make poll wait forever.
    if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) continue;
    // MSG_DONTWAIT because a writable socket may have room for only part of the data, and a
    // blocking send could overrun the deadline. MSG_NOSIGNAL turns a hang-up by the peer into an
    // error instead of a SIGPIPE that would end the test.
    const ssize_t w = send(fd, data + sent, n - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    sent += static_cast<size_t>(w);
  }
  return sent;
}
}  // namespace

// True means the socket took all the bytes, not that the hub has read them.
bool Caller::Send(const std::string& bytes, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  return SendUntil(fd_, bytes.data(), bytes.size(), deadline) == bytes.size();
}

size_t Caller::Flood(size_t total, char (*fill)(size_t), int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string chunk(64 * 1024, '\0');
  size_t sent = 0;
  while (sent < total && Clock::now() < deadline && fd_ >= 0) {
    const size_t n = std::min(chunk.size(), total - sent);
    // The index runs on across chunks: with a fill of 'A' + i % 26, the second chunk starts at
    // 65536, which is 'Q'.
    for (size_t i = 0; i < n; ++i) chunk[i] = fill(sent + i);
    const size_t w = SendUntil(fd_, chunk.data(), n, deadline);
    sent += w;
    // A short count means the deadline passed or the connection broke.
    if (w < n) break;
    // What the hub says meanwhile is read, so that neither side stalls.
    char buf[4096];
    // These bytes are dropped, not added to received_, so ReadUntil cannot find them later.
    while (recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }
  return sent;
}

HubSite::HubSite() {
  fs::create_directories(hub_dir());
  for (const auto& entry :
       fs::directory_iterator(std::string(QP_SOURCE_DIR) + "/samples/axlecall")) {
    if (entry.path().extension() != ".sh") {
      fs::copy_file(entry.path(), hub_dir() + "/" + entry.path().filename().string());
    }
  }
  line_ = hub_dir() + "/modem.line";
  modem_ =
      std::make_unique<Proc>(e2e::ProgramPath("qpmodem"),
                             // Every caller here comes from loopback: no per-address limit.
                             std::vector<std::string>{"--listen", "127.0.0.1:0", "--line", line_,
                                                      "--address-limit", "0/0"},
                             std::vector<std::string>{}, root(), root() + "/qpmodem.log");
  const std::string kListening = "listening on 127.0.0.1:";
  if (WaitFor(
          [&] { return ReadText(root() + "/qpmodem.log").find(", line ") != std::string::npos; },
          10000)) {
    const std::string log = ReadText(root() + "/qpmodem.log");
    const size_t at = log.find(kListening) + kListening.size();
    port_ = log.substr(at, log.find(',', at) - at);
  }
}

// modem_ is declared last and so destroyed first: the modem is killed and reaped before dir_ goes.
HubSite::~HubSite() = default;

std::string HubSite::Log() const { return dir_.Read("hub/NETMAIL.LOG"); }

std::unique_ptr<Proc> HubSite::StartHub(const std::vector<std::string>& args,
                                        const std::vector<std::string>& env) {
  // Each run's own log: the wait is seen in it.
  std::error_code ec;
  // A waiting line left by an earlier run would otherwise end the wait below at once. A missing
  // log is no error here.
  fs::remove(hub_dir() + "/NETMAIL.LOG", ec);
  std::vector<std::string> all_env = {"QP_COM1=" + line_};
  all_env.insert(all_env.end(), env.begin(), env.end());
  auto hub = std::make_unique<Proc>(e2e::ProgramPath("axlecall"), args, all_env, hub_dir(),
                                    root() + "/axlecall.out");
  if (!WaitFor([&] { return Log().find("Waiting for a call...") != std::string::npos; }, 15000)) {
    // Leaving here destroys the Proc, which kills the hub that never got to waiting.
    return nullptr;
  }
  return hub;
}

int HubSite::HonestNode(const std::vector<std::string>& extra, const std::string& id,
                        const std::string& password) {
  std::vector<std::string> args = {"127.0.0.1:" + port_, "--id", id, "--archive", "ZIP", "--quiet"};
  args.insert(args.end(), extra.begin(), extra.end());
  // Blocks until the node ends, or kills it after 60 seconds and returns -1. The hub must already
  // be waiting for the call.
  Proc node(e2e::ProgramPath("qpnode"), args, {"QPNODE_PASSWORD=" + password}, root(),
            root() + "/qpnode.out");
  return node.Wait(60000);
}

}  // namespace qp::reliability
