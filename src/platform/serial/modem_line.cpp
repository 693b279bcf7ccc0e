/*
 * Connects to the modem's Unix socket and converts between raw bytes and the escaped stream, in
 * which 0xFF introduces a frame. ConnectLine builds on OpenLineSocket and consumes exactly the
 * opening status frame, so a Decoder started afterwards begins at an item boundary. The Append
 * functions only extend the caller's string; sending it is left to the caller.
 */
#include "platform/serial/modem_line.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/coding.h"

namespace qp::serial::line {

int OpenLineSocket(const std::string& path, bool non_blocking) {
  sockaddr_un addr{};
  // A path that fills sun_path is refused too, leaving the zeroed last byte as terminator.
  if (path.size() >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  const int fd =
      socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // close may overwrite errno, so connect's error is kept across it.
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int ConnectLine(const std::string& path, int timeout_ms, uint16_t* status) {
  const int fd = OpenLineSocket(path, false);
  if (fd < 0) return -1;
  uint8_t hello[4];
  size_t got = 0;
  int error = 0;
  while (got < sizeof(hello)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) {
      error = ETIMEDOUT;
      break;
    }
    // Asks only for the bytes still lacking, so whatever follows the frame stays in the socket.
    const ssize_t n = read(fd, hello + got, sizeof(hello) - got);
    if (n <= 0) {
      error = n == 0 ? EBUSY : errno;
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got < sizeof(hello) || hello[0] != kEscape || hello[1] != kStatus) {
    close(fd);
    // With error still 0, four bytes came but were no status frame.
    errno = error != 0 ? error : EPROTO;
    return -1;
  }
  *status = static_cast<uint16_t>(GetLe16(hello + 2));
  return fd;
}

void AppendData(std::string& out, uint8_t byte) {
  if (byte == kEscape) out.push_back(static_cast<char>(kEscape));
  out.push_back(static_cast<char>(byte));
}

// The value bytes go out unescaped, even 0xFF, because Feed takes them by position; `frame` must
// not be kEscape, which would read as a data byte.
void AppendFrame(std::string& out, uint8_t frame, uint16_t value) {
  out.push_back(static_cast<char>(kEscape));
  out.push_back(static_cast<char>(frame));
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

Decoder::Item Decoder::Feed(uint8_t byte) {
  switch (state_) {
    case State::kData:
      if (byte == kEscape) {
        state_ = State::kEscaped;
        return {};
      }
      return {Kind::kData, byte, 0};
    case State::kEscaped:
      if (byte == kEscape) {
        state_ = State::kData;
        return {Kind::kData, kEscape, 0};
      }
      frame_ = byte;
      state_ = State::kLow;
      return {};
    case State::kLow:
      low_ = byte;
      state_ = State::kHigh;
      return {};
    case State::kHigh:
      state_ = State::kData;
      // Low 0x09 and high 0x01 give 0x0109: DCD, CTS and DTR.
      return {Kind::kFrame, frame_, static_cast<uint16_t>(low_ | (byte << 8))};
  }
  return {};
}

}  // namespace qp::serial::line
