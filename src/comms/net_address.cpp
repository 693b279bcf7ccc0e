/*
 * Formats peer addresses, parses dial targets and pushes queued bytes into sockets without
 * blocking. SendPending relies on the descriptor having gone through SetNonBlocking; on a blocking
 * socket its send could stall the caller.
 */
#include "comms/net_address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

#include <cerrno>

namespace qp::comms {

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string PeerName(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    const int port = ntohs(in6->sin6_port);
    // An IPv4 peer on a dual-stack socket arrives as a mapped IPv6 address; its last 4 of 16 bytes
    // are the IPv4 address, shown without brackets.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, reinterpret_cast<const char*>(&in6->sin6_addr) + 12, host, sizeof(host));
      return std::string(host) + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "?";
}

// The outputs are written before all checks are done, so use them only when the result is true.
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
    // The last colon splits, so an IPv6 address needs brackets to keep its own colons.
    const size_t colon = target.rfind(':');
    *host = std::string(target.substr(0, colon));
    if (colon != std::string_view::npos) *port = std::string(target.substr(colon + 1));
  }
  // At most five digits keeps the value at or below 99999, so stoi cannot overflow. "host:" fails
  // here because its port is empty.
  if (host->empty() || port->empty() || port->size() > 5) return false;
  for (char c : *port) {
    if (c < '0' || c > '9') return false;
  }
  const int n = std::stoi(*port);
  return n >= 1 && n <= 65535;
}

// True also covers a full socket buffer with bytes left over; the caller compares *sent with the
// size and calls again later.
bool SendPending(int fd, const std::string& bytes, size_t* sent) {
  while (*sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the process.
    const ssize_t n = send(fd, bytes.data() + *sent, bytes.size() - *sent, MSG_NOSIGNAL);
    if (n > 0) {
      *sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

}  // namespace qp::comms
