#include "vmodem/modem.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/serial/host_devices.h"

namespace qp::vmodem {

namespace line = serial::line;

namespace {

constexpr size_t kChunk = 4096;
// Each outgoing buffer holds at most about this much; the side that feeds it
// is not read while less than two chunks are free.
constexpr size_t kBufferCap = 64 * 1024;
constexpr auto kRingPeriod = std::chrono::seconds(3);
constexpr auto kRingIndicatorOn = std::chrono::seconds(1);

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fputs("qpmodem: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string PeerName(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
    port = ntohs(in6->sin6_port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

// "host:port", "[v6]:port" or "host" (port 23).
bool SplitHostPort(std::string_view target, std::string* host, std::string* port) {
  *port = "23";
  if (!target.empty() && target[0] == '[') {
    const size_t close = target.find(']');
    if (close == std::string_view::npos) return false;
    *host = std::string(target.substr(1, close - 1));
    target.remove_prefix(close + 1);
    if (target.empty()) return !host->empty();
    if (target[0] != ':') return false;
    *port = std::string(target.substr(1));
  } else {
    const size_t colon = target.rfind(':');
    *host = std::string(target.substr(0, colon));
    if (colon != std::string_view::npos) *port = std::string(target.substr(colon + 1));
  }
  if (host->empty() || port->empty() || port->size() > 5) return false;
  for (char c : *port) {
    if (c < '0' || c > '9') return false;
  }
  const int n = std::stoi(*port);
  return n >= 1 && n <= 65535;
}

// Writes what the buffer holds without blocking; false when the peer is gone.
bool Flush(int fd, std::string& bytes, size_t& sent) {
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

}  // namespace

void VirtualModem::Outgoing::Compact() {
  if (sent == bytes.size()) {
    bytes.clear();
    sent = 0;
  } else if (sent > kBufferCap / 2) {
    bytes.erase(0, sent);
    sent = 0;
  }
}

VirtualModem::VirtualModem(ModemOptions options) : options_(std::move(options)) {}

VirtualModem::~VirtualModem() {
  CloseCall();
  if (line_fd_ >= 0) close(line_fd_);
  if (listen_fd_ >= 0) close(listen_fd_);
  if (line_listen_fd_ >= 0) {
    close(line_listen_fd_);
    // Only our own socket: another modem may have taken the path since.
    struct stat st {};
    if (stat(options_.line_path.c_str(), &st) == 0 && st.st_ino == line_inode_) {
      unlink(options_.line_path.c_str());
    }
  }
}

bool VirtualModem::Start() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc =
      getaddrinfo(options_.listen_host.c_str(), options_.listen_port.c_str(), &hints, &found);
  if (rc != 0) {
    Log("cannot listen on %s:%s: %s", options_.listen_host.c_str(), options_.listen_port.c_str(),
        gai_strerror(rc));
    return false;
  }
  for (addrinfo* a = found; a && listen_fd_ < 0; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 8) == 0) {
      listen_fd_ = fd;
    } else {
      close(fd);
    }
  }
  freeaddrinfo(found);
  if (listen_fd_ < 0) {
    Log("cannot listen on %s:%s: %s", options_.listen_host.c_str(), options_.listen_port.c_str(),
        std::strerror(errno));
    return false;
  }
  SetNonBlocking(listen_fd_);
  sockaddr_storage bound{};
  socklen_t len = sizeof(bound);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  bound_port_ =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  // The line: a stale socket left by a modem that died is replaced; a live
  // one, or anything that is not a socket, is left alone.
  const std::string& path = options_.line_path;
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    Log("the line path must be 1 to %zu characters", sizeof(addr.sun_path) - 1);
    return false;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      Log("%s exists and is not a socket", path.c_str());
      return false;
    }
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool live = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(probe);
    if (live) {
      Log("%s is the line of a modem that is running", path.c_str());
      return false;
    }
    unlink(path.c_str());
  }
  line_listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const mode_t old_mask = umask(0117);
  const int bound_line = bind(line_listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  umask(old_mask);
  if (bound_line != 0 || listen(line_listen_fd_, 4) != 0) {
    Log("cannot create the line %s: %s", path.c_str(), std::strerror(errno));
    close(line_listen_fd_);
    line_listen_fd_ = -1;
    return false;
  }
  chmod(path.c_str(), 0660);
  if (stat(path.c_str(), &st) == 0) line_inode_ = st.st_ino;
  SetNonBlocking(line_listen_fd_);
  Log("listening on %s:%d, line %s%s%s", options_.listen_host.c_str(), bound_port_, path.c_str(),
      options_.telnet ? ", telnet" : "", options_.auto_answer ? ", auto-answer" : "");
  return true;
}

void VirtualModem::Run(int stop_fd) {
  for (;;) {
    const auto now = Clock::now();
    OnTimers(now);
    if (status_dirty_) UpdateStatus();

    // Poll set: 0 stop, 1 TCP listener, 2 line listener, 3 line, 4 call.
    pollfd fds[5] = {{stop_fd, POLLIN, 0},
                     {listen_fd_, POLLIN, 0},
                     {line_listen_fd_, POLLIN, 0},
                     {line_fd_, 0, 0},
                     {call_fd_, 0, 0}};
    const size_t line_free = kBufferCap - std::min(kBufferCap, to_line_.pending());
    const size_t tcp_free = kBufferCap - std::min(kBufferCap, to_tcp_.pending());
    if (line_fd_ >= 0) {
      const bool room = InDataMode() ? tcp_free >= 2 * kChunk : line_free >= 2 * kChunk;
      if (room) fds[3].events |= POLLIN;
      if (to_line_.pending()) fds[3].events |= POLLOUT;
    }
    if (call_fd_ >= 0) {
      if (call_ == CallState::kDialing) {
        fds[4].events = POLLOUT;
      } else if (!InDataMode()) {
        fds[4].events = POLLRDHUP;  // not reading: only a hang-up matters
      } else {
        // A hang-up is seen once the data before it has been read.
        if (line_free >= 2 * kChunk + 64 && tcp_free >= kChunk) fds[4].events = POLLIN | POLLRDHUP;
        if (to_tcp_.pending()) fds[4].events |= POLLOUT;
      }
    }

    // Sleep until the next timer at the latest.
    int timeout_ms = -1;
    auto consider = [&](bool active, Clock::time_point at) {
      if (!active) return;
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
      const int t = static_cast<int>(std::max<int64_t>(0, ms));
      timeout_ms = timeout_ms < 0 ? t : std::min(timeout_ms, t);
    };
    consider(call_ == CallState::kRinging, next_ring_);
    consider(ring_indicator_, ring_indicator_off_);
    consider(call_ == CallState::kDialing, dial_deadline_);
    consider(escape_count_ == 3, escape_at_);
    if (status_dirty_) consider(true, now + std::chrono::milliseconds(10));

    if (poll(fds, 5, timeout_ms) < 0) {
      if (errno == EINTR) continue;
      Log("poll: %s", std::strerror(errno));
      return;
    }
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) OnIncoming();
    if (fds[2].revents & POLLIN) OnLineAccept();
    if (line_fd_ >= 0 && fds[3].fd == line_fd_) {
      if (fds[3].revents & POLLOUT) {
        const size_t before = to_line_.sent;
        const bool ok = Flush(line_fd_, to_line_.bytes, to_line_.sent);
        for (size_t i = before; i < to_line_.sent; ++i) {
          to_line_sent_.Feed(static_cast<uint8_t>(to_line_.bytes[i]));
        }
        to_line_.Compact();
        if (!ok) OnLineClosed();
      }
      if (line_fd_ >= 0 && (fds[3].revents & (POLLIN | POLLHUP | POLLERR))) OnLineReadable();
    }
    if (call_fd_ >= 0 && fds[4].fd == call_fd_) {
      if (call_ == CallState::kDialing) {
        if (fds[4].revents) OnDialDone();
      } else {
        if (fds[4].revents & POLLOUT) {
          if (!Flush(call_fd_, to_tcp_.bytes, to_tcp_.sent)) {
            EndCall(ResultCode::kNoCarrier, "the caller went away");
          } else {
            to_tcp_.Compact();
          }
        }
        if (call_fd_ >= 0 && (fds[4].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) {
          OnCallReadable(fds[4].revents);
        }
      }
    }
  }
}

void VirtualModem::OnIncoming() {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
  if (fd < 0) return;
  const std::string peer = PeerName(addr);
  if (call_ != CallState::kIdle) {
    Log("refused a second caller from %s", peer.c_str());
    close(fd);
    return;
  }
  SetNonBlocking(fd);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  call_fd_ = fd;
  peer_ = peer;
  call_ = CallState::kRinging;
  rings_ = 0;
  next_ring_ = Clock::now();
  telnet_ = TelnetCodec();
  to_tcp_ = Outgoing();
  Log("call from %s: ringing", peer_.c_str());
}

void VirtualModem::OnLineAccept() {
  const int fd = accept4(line_listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  if (line_fd_ >= 0) {
    // The program on the line may have ended just now, its close still
    // waiting behind its last bytes: take those first.
    for (int reads = 0; line_fd_ >= 0 && reads < 64; ++reads) {
      pollfd p{line_fd_, POLLIN, 0};
      const size_t tcp_free = kBufferCap - std::min(kBufferCap, to_tcp_.pending());
      const size_t line_free = kBufferCap - std::min(kBufferCap, to_line_.pending());
      const bool room = InDataMode() ? tcp_free >= 2 * kChunk : line_free >= 2 * kChunk;
      if (!room || poll(&p, 1, 0) != 1) break;
      OnLineReadable();
    }
  }
  if (line_fd_ >= 0) {
    Log("refused a second program on the line");
    close(fd);
    return;
  }
  SetNonBlocking(fd);
  line_fd_ = fd;
  line_decoder_ = line::Decoder();
  to_line_sent_ = line::Decoder();
  // The status comes first, before call data kept from before.
  std::string hello;
  status_sent_ = Status();
  status_dirty_ = false;
  line::AppendFrame(hello, line::kStatus, status_sent_);
  to_line_.bytes.insert(to_line_.sent, hello);
  Log("a program opened the line%s", CarrierOn() ? " (call up)" : "");
}

void VirtualModem::OnLineClosed() {
  close(line_fd_);
  line_fd_ = -1;
  // Finish the unit the program was cut off in, then keep only call data for
  // the next program: results and status were meant for this one.
  while (to_line_.sent < to_line_.bytes.size() && !to_line_sent_.at_boundary()) {
    to_line_sent_.Feed(static_cast<uint8_t>(to_line_.bytes[to_line_.sent++]));
  }
  std::string kept;
  line::Decoder decoder;
  for (size_t i = to_line_.sent; i < to_line_.bytes.size(); ++i) {
    const line::Decoder::Item item = decoder.Feed(static_cast<uint8_t>(to_line_.bytes[i]));
    if (item.kind == line::Decoder::Kind::kData) line::AppendData(kept, item.byte);
  }
  to_line_ = Outgoing();
  to_line_.bytes = std::move(kept);
  Log("the program left the line with DTR %s%s", dtr_ ? "on" : "off",
      CarrierOn() ? "; the call stays up" : "");
}

void VirtualModem::OnLineReadable() {
  uint8_t buf[kChunk];
  const ssize_t n = read(line_fd_, buf, sizeof(buf));
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    OnLineClosed();
    return;
  }
  const auto now = Clock::now();
  for (ssize_t i = 0; i < n; ++i) {
    const line::Decoder::Item item = line_decoder_.Feed(buf[i]);
    if (item.kind == line::Decoder::Kind::kData) LineByte(item.byte, now);
    if (item.kind == line::Decoder::Kind::kFrame) LineFrame(item.byte, item.value);
  }
}

void VirtualModem::LineByte(uint8_t byte, Clock::time_point now) {
  if (call_ == CallState::kDialing) {
    EndCall(ResultCode::kNoCarrier, "dialling abandoned");
    return;
  }
  if (!InDataMode()) {
    ToLineText(hayes_.Feed(byte));
    UpdateStatus();  // &C may have changed what DCD shows
    return;
  }
  const char c = static_cast<char>(byte);
  if (options_.telnet) {
    TelnetCodec::Encode(std::string_view(&c, 1), &to_tcp_.bytes);
  } else {
    to_tcp_.bytes.push_back(c);
  }
  // "+++" with a guard time of silence before and after it.
  const uint8_t escape = hayes_.settings().escape_char();
  const auto guard = std::chrono::milliseconds(hayes_.settings().guard_time_ms());
  if (escape < 128 && byte == escape &&
      (escape_count_ == 0 ? now - last_line_data_ >= guard
                          : escape_count_ < 3 && now - last_line_data_ < guard)) {
    if (++escape_count_ == 3) escape_at_ = now + guard;
  } else {
    escape_count_ = 0;
  }
  last_line_data_ = now;
}

void VirtualModem::LineFrame(uint8_t frame, uint16_t value) {
  switch (frame) {
    case line::kDtr: {
      const bool was = dtr_;
      dtr_ = value != 0;
      if (was && !dtr_ && (call_ == CallState::kConnected || call_ == CallState::kDialing)) {
        const int mode = hayes_.settings().dtr_mode;
        if (mode >= 2) {
          Log("DTR dropped: hanging up");
          HangUp();
        } else if (mode == 1 && InDataMode()) {
          EnterCommandMode();
        }
      }
      UpdateStatus();
      break;
    }
    case line::kRts:
      rts_ = value != 0;
      break;
    case line::kDivisor:
      divisor_ = value;
      break;
    default:
      break;  // line control and anything newer: nothing to do on a virtual line
  }
}

void VirtualModem::OnCallReadable(short revents) {
  if (!InDataMode()) {
    // Ringing, or the line in command mode: the caller hung up.
    if (call_ == CallState::kRinging) {
      Log("the caller %s left before the answer", peer_.c_str());
      CloseCall();
      UpdateStatus();
    } else {
      EndCall(ResultCode::kNoCarrier, "the caller hung up");
    }
    return;
  }
  char buf[kChunk];
  const ssize_t n = recv(call_fd_, buf, sizeof(buf), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    EndCall(ResultCode::kNoCarrier, "the caller hung up");
    return;
  }
  if (options_.telnet) {
    std::string data;
    telnet_.Decode(std::string_view(buf, static_cast<size_t>(n)), &data, &to_tcp_.bytes);
    ToLineData(data);
  } else {
    ToLineData(std::string_view(buf, static_cast<size_t>(n)));
  }
}

void VirtualModem::OnDialDone() {
  int error = 0;
  socklen_t len = sizeof(error);
  getsockopt(call_fd_, SOL_SOCKET, SO_ERROR, &error, &len);
  if (error == 0) {
    Connected();
    return;
  }
  Log("dialling %s failed: %s", peer_.c_str(), std::strerror(error));
  EndCall(error == ECONNREFUSED ? ResultCode::kBusy : ResultCode::kNoCarrier, nullptr);
}

void VirtualModem::OnTimers(Clock::time_point now) {
  if (ring_indicator_ && now >= ring_indicator_off_) {
    ring_indicator_ = false;
    UpdateStatus();
  }
  if (call_ == CallState::kRinging && now >= next_ring_) {
    next_ring_ = now + kRingPeriod;
    ++rings_;
    hayes_.settings().s[sreg::kRingCount] = static_cast<uint8_t>(std::min(rings_, 255));
    ring_indicator_ = true;
    ring_indicator_off_ = now + kRingIndicatorOn;
    SayResult(ResultCode::kRing);
    UpdateStatus();
    const int auto_rings = hayes_.settings().auto_answer_rings();
    if (options_.auto_answer || (auto_rings > 0 && rings_ >= auto_rings)) Answer();
  }
  if (call_ == CallState::kDialing && now >= dial_deadline_) {
    EndCall(ResultCode::kNoCarrier, "no answer to the dial");
  }
  if (escape_count_ == 3 && now >= escape_at_) {
    escape_count_ = 0;
    if (InDataMode() &&
        now - last_line_data_ >= std::chrono::milliseconds(hayes_.settings().guard_time_ms())) {
      EnterCommandMode();
    }
  }
}

bool VirtualModem::Answer() {
  if (call_ != CallState::kRinging) return false;
  Connected();
  return true;
}

bool VirtualModem::Dial(std::string_view target) {
  if (call_ != CallState::kIdle) return false;
  std::string host, port;
  if (!SplitHostPort(target, &host, &port)) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
    Log("cannot dial %s: unknown host", std::string(target).c_str());
    return false;
  }
  const int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                        found->ai_protocol);
  const int rc = fd < 0 ? -1 : connect(fd, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  if (fd < 0 || (rc != 0 && errno != EINPROGRESS)) {
    const int error = errno;
    if (fd >= 0) close(fd);
    if (error == ECONNREFUSED) {
      SayResult(ResultCode::kBusy);
      return true;
    }
    return false;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  call_fd_ = fd;
  peer_ = std::string(target);
  call_ = CallState::kDialing;
  telnet_ = TelnetCodec();
  to_tcp_ = Outgoing();
  dial_deadline_ = Clock::now() +
                   std::chrono::seconds(std::max<int>(1, hayes_.settings().s[sreg::kCarrierWait]));
  Log("dialling %s", peer_.c_str());
  return true;
}

bool VirtualModem::GoOnline() {
  if (call_ != CallState::kConnected) return false;
  data_mode_ = true;
  SayResult(ResultCode::kConnect, ConnectText());
  return true;
}

void VirtualModem::HangUp() {
  if (call_ == CallState::kIdle) return;
  Log("hung up the call with %s", peer_.c_str());
  CloseCall();
  UpdateStatus();
}

void VirtualModem::Connected() {
  call_ = CallState::kConnected;
  data_mode_ = true;
  escape_count_ = 0;
  last_line_data_ = Clock::now();
  ring_indicator_ = false;
  if (options_.telnet) to_tcp_.bytes += telnet_.Greeting();
  const std::string text = ConnectText();
  Log("connected with %s: CONNECT %s", peer_.c_str(), text.c_str());
  SayResult(ResultCode::kConnect, text);
  UpdateStatus();
}

void VirtualModem::EndCall(ResultCode result, const char* why) {
  if (why) Log("%s: %s", peer_.c_str(), why);
  CloseCall();
  SayResult(result);
  UpdateStatus();
}

void VirtualModem::CloseCall() {
  if (call_fd_ >= 0) {
    // What the program sent last still goes out before the line drops.
    if (call_ == CallState::kConnected) Flush(call_fd_, to_tcp_.bytes, to_tcp_.sent);
    close(call_fd_);
  }
  call_fd_ = -1;
  call_ = CallState::kIdle;
  data_mode_ = false;
  rings_ = 0;
  hayes_.settings().s[sreg::kRingCount] = 0;
  ring_indicator_ = false;
  escape_count_ = 0;
  to_tcp_ = Outgoing();
}

void VirtualModem::EnterCommandMode() {
  data_mode_ = false;
  escape_count_ = 0;
  SayResult(ResultCode::kOk);
}

void VirtualModem::SayResult(ResultCode code, std::string_view text) {
  ToLineText(hayes_.Result(code, text));
}

void VirtualModem::ToLineText(std::string_view text) {
  if (line_fd_ < 0 || text.empty()) return;
  if (to_line_.pending() + 2 * text.size() > kBufferCap + 2 * kChunk) return;
  for (char c : text) line::AppendData(to_line_.bytes, static_cast<uint8_t>(c));
}

void VirtualModem::ToLineData(std::string_view data) {
  for (char c : data) line::AppendData(to_line_.bytes, static_cast<uint8_t>(c));
}

bool VirtualModem::CarrierOn() const {
  return call_ == CallState::kConnected || hayes_.settings().carrier_mode == 0;
}

uint16_t VirtualModem::Status() const {
  uint16_t status = line::kStatusDsr | line::kStatusCts;
  if (CarrierOn()) status |= line::kStatusDcd;
  if (ring_indicator_) status |= line::kStatusRi;
  if (dtr_) status |= line::kStatusDtr;
  return status;
}

void VirtualModem::UpdateStatus() {
  status_dirty_ = false;
  if (line_fd_ < 0 || Status() == status_sent_) return;
  if (to_line_.pending() + line::kMaxEncoded > kBufferCap + 2 * kChunk) {
    status_dirty_ = true;  // sent once there is room again
    return;
  }
  status_sent_ = Status();
  line::AppendFrame(to_line_.bytes, line::kStatus, status_sent_);
}

std::string VirtualModem::ConnectText() const {
  if (!options_.connect_text.empty()) return options_.connect_text;
  if (divisor_ == 0) return "38400";
  return std::to_string(serial::NearestStandardRate(115200 / divisor_));
}

}  // namespace qp::vmodem
