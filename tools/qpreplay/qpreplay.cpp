// qpreplay: plays the caller's side of a call recording (qpmodem --record)
// to a hub's qpmodem at the recorded pace and compares the lines the hub
// sends with the recorded ones. Exit codes: 0 the lines match, 1 they differ
// (the first difference is shown), 2 a bad command line or recording, 3 the
// hub cannot be reached.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "comms/net_address.h"
#include "comms/recording.h"
#include "replay.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long the hub may lag behind the recording before the replay goes on
// without the output it waits for.
constexpr auto kHubLag = std::chrono::seconds(10);
constexpr size_t kMaxRecordingBytes = 256u << 20;

void Usage(std::FILE* to) {
  std::fputs(
      "usage: qpreplay FILE HOST:PORT\n"
      "  plays the caller's side of the call recorded in FILE (qpmodem --record) to the\n"
      "  qpmodem at HOST:PORT and compares the lines it sends with the recorded ones.\n"
      "  Exit code 0: they match; 1: they differ (the first difference is shown);\n"
      "  2: bad command line or file; 3: cannot connect.\n",
      to);
}

int Connect(const std::string& target) {
  std::string host, port;
  if (!qp::comms::SplitHostPort(target, &host, &port)) return -1;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

// The connection to the hub, everything it sent and when each part came.
struct Hub {
  int fd = -1;
  bool closed = false;
  std::string received;
  size_t lines = 0;  // lines received, a line repeated at once counted once
  qp::replay::LineCounter counter;
  std::vector<std::pair<size_t, Clock::time_point>> arrivals;  // lines after each read

  // Reads what arrives until `until`, or sooner once done() holds.
  template <typename Done>
  void ReadUntil(Clock::time_point until, Done done) {
    while (!closed && !done()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return;
      // Short polls: done() may hold by the time alone.
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 20))) <= 0) continue;
      char buf[16384];
      const ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) {
        closed = true;
      } else {
        received.append(buf, static_cast<size_t>(n));
        counter.Feed(std::string_view(buf, static_cast<size_t>(n)));
        lines = counter.lines();
        arrivals.emplace_back(lines, Clock::now());
      }
    }
  }
  // When the hub's output first held `count` lines (start when it needs none).
  Clock::time_point LinesAt(size_t count, Clock::time_point start) const {
    for (const auto& [seen, at] : arrivals) {
      if (seen >= count) return at;
    }
    return count == 0 ? start : Clock::now();
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("qpreplay %s\n", QP_VERSION);
      return 0;
    }
    args.push_back(arg);
  }
  if (args.size() != 2) {
    Usage(stderr);
    return 2;
  }
  std::ifstream in(args[0], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "qpreplay: cannot read %s\n", args[0].c_str());
    return 2;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (text.str().size() > kMaxRecordingBytes) {
    std::fprintf(stderr, "qpreplay: %s is too large for a recording\n", args[0].c_str());
    return 2;
  }
  qp::comms::Recording recording;
  std::string error;
  if (!qp::comms::ParseRecording(text.str(), &recording, &error)) {
    std::fprintf(stderr, "qpreplay: %s: %s\n", args[0].c_str(), error.c_str());
    return 2;
  }
  std::string host, port;
  if (!qp::comms::SplitHostPort(args[1], &host, &port)) {
    std::fprintf(stderr, "qpreplay: HOST:PORT with PORT 1..65535 expected, not %s\n",
                 args[1].c_str());
    return 2;
  }
  const qp::replay::ReplayPlan plan = qp::replay::PlanReplay(recording);

  Hub hub;
  hub.fd = Connect(args[1]);
  if (hub.fd < 0) {
    std::fprintf(stderr, "qpreplay: cannot connect to %s\n", args[1].c_str());
    return 3;
  }
  const Clock::time_point start = Clock::now();
  Clock::time_point last_send = start;
  std::chrono::microseconds last_step_at{0};
  for (const qp::replay::CallerStep& step : plan.steps) {
    // After the hub's output this send followed, and as long after it and
    // after the previous send as in the recording.
    hub.ReadUntil(Clock::now() + kHubLag, [&] { return hub.lines >= step.hub_lines_before; });
    if (hub.closed) break;
    const Clock::time_point send_at =
        std::max(hub.LinesAt(step.hub_lines_before, start) + (step.at - step.hub_at),
                 last_send + (step.at - last_step_at));
    hub.ReadUntil(send_at, [] { return false; });
    if (hub.closed) break;
    std::string_view bytes = step.bytes;
    while (!bytes.empty()) {
      const ssize_t n = send(hub.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    last_send = Clock::now();
    last_step_at = step.at;
  }
  // The rest of the hub's answer: until it hangs up when it ended the call,
  // or, when the caller did, until its recorded lines are in and the caller
  // would have hung up.
  // A recording cut at its limit: the recorded lines are all there is to
  // compare, and the caller hangs up once they are in.
  const Clock::time_point call_end = last_send + (plan.end_at - last_step_at);
  hub.ReadUntil(std::max(Clock::now(), call_end) + kHubLag, [&] {
    return (plan.caller_ended || plan.cut) && hub.lines >= plan.hub_lines &&
           Clock::now() >= call_end;
  });
  close(hub.fd);

  const qp::replay::LineDifference difference =
      qp::replay::CompareHubLines(plan.hub_output, hub.received, plan.cut);
  if (!difference.differ) {
    std::printf("qpreplay: the hub's %zu lines match the recording%s\n",
                qp::replay::SplitLines(plan.hub_output).size(),
                plan.cut ? " (which stops at its size limit)" : "");
    return 0;
  }
  std::printf("qpreplay: line %zu differs\n  recorded: %s\n  received: %s\n", difference.line,
              qp::comms::EscapeBytes(difference.recorded).c_str(),
              qp::comms::EscapeBytes(difference.received).c_str());
  return 1;
}
