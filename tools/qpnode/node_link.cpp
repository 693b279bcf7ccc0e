/*
 * Turns a non-blocking TCP socket into a queue of CR-terminated lines and builds the transport's
 * deadline-bound reads on it. Bytes come in only through Pump, which reads the socket and has Take
 * cut the data; TakeLine then hands lines out oldest first. ReadLine alternates the two until it
 * has a line, the link is closed or the deadline has passed. The descriptor doubles as the
 * connected state, so closing it ends the loops here, while lines already queued can still be
 * taken.
 */
#include "node_link.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace qp::node {
namespace {

constexpr size_t kMaxLine = 255;
constexpr size_t kMaxQueuedLines = 256;

// The second of the local time of day, from the same clock as WallNow (time()
// reads a coarser clock that lags behind at the turn of a second).
int LocalSecond() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const time_t now = ts.tv_sec;
  tm local{};
  localtime_r(&now, &local);
  return local.tm_sec;
}

}  // namespace

double WallNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

double MonoNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

Link::~Link() { Close(); }

void Link::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string Link::Connect(const std::string& host, const std::string& port, double timeout_s) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return std::string("cannot resolve ") + host + ": " + gai_strerror(rc);
  }
  std::string reason = "no address";
  for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // Set before connect so that the attempt returns EINPROGRESS and poll can limit the wait. Pump
    // also depends on it: its loop reads until EAGAIN, which a blocking socket would not report.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = poll(&p, 1, static_cast<int>(timeout_s * 1000)) == 1 ? 0 : -1;
      int error = rc == 0 ? 0 : ETIMEDOUT;
      socklen_t len = sizeof error;
      // Writable only means the attempt has finished; SO_ERROR tells whether it succeeded. The
      // result goes into errno for the message below. The timeout applies to each address, so a
      // name with three addresses can take three times as long.
      if (rc == 0) getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
      errno = error;
      rc = error == 0 ? 0 : -1;
    }
    if (rc == 0) {
      fd_ = fd;
    } else {
      reason = std::string("cannot connect: ") + strerror(errno);
      ::close(fd);
    }
  }
  freeaddrinfo(found);
  return fd_ >= 0 ? std::string() : reason;
}

void Link::Send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, 1000);
    } else {
      Close();
    }
  }
}

void Link::SendWord(std::string_view word) {
  std::string bytes(word);
  bytes += '\r';
  Send(bytes);
}

void Link::Pump(int timeout_ms) {
  if (fd_ < 0) return;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      Take(std::string_view(buffer, static_cast<size_t>(n)));
      // What is not read stays in the kernel's buffer until the next Pump, so TCP itself slows the
      // sender.
      if (lines_.size() >= kMaxQueuedLines) return;  // let the caller catch up
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) Close();
    return;
  }
}

void Link::Take(std::string_view bytes) {
  for (char c : bytes) {
    // Dropping LF makes CR LF end one line: "OK\r\nA\r" gives "OK" and "A", with no empty line
    // between.
    if (c == '\0' || c == '\n') continue;
    if (c == '\r') {
      if (lines_.size() == kMaxQueuedLines) lines_.pop_front();
      lines_.push_back(std::move(partial_));
      partial_.clear();
    } else if (partial_.size() < kMaxLine) {
      partial_ += c;
    }
  }
}

std::optional<std::string> Link::TakeLine() {
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

std::optional<std::string> TcpNodeTransport::ReadLine(int64_t deadline_ms) {
  for (;;) {
    // Queued lines are served before the connection and the deadline are checked, so a line that
    // came just before a drop is still delivered.
    if (std::optional<std::string> line = link_.TakeLine()) {
      if (*line == "BUSY" || *line == "NO CARRIER") modem_result_ = *line;
      return line;
    }
    if (!link_.connected()) return std::nullopt;
    const int64_t now = NowMs();
    if (now >= deadline_ms) return std::nullopt;
    // With 2500 ms left the waits are at most 1000, 1000 and 500 ms, and the clock is read again
    // after each one.
    link_.Pump(static_cast<int>(std::min<int64_t>(deadline_ms - now, 1000)));
  }
}

int64_t TcpNodeTransport::NowMs() { return static_cast<int64_t>(WallNow() * 1000); }

int TcpNodeTransport::SecondNow() { return LocalSecond(); }

// The division drops the fraction: 5400 gives 6002, and exactly 6000 gives 7002.
int64_t TcpNodeTransport::NextSecondMs() {
  // Just after the second begins, so that the mark is seen at once.
  return (NowMs() / 1000 + 1) * 1000 + 2;
}

}  // namespace qp::node
