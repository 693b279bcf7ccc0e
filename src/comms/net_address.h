// Socket helpers shared by the virtual modem and the tools that speak to it:
// peer names, "host:port" targets and non-blocking sends.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

namespace qp::comms {

void SetNonBlocking(int fd);

// "192.0.2.7:40512" or "[2001:db8::1]:40512".
std::string PeerName(const sockaddr_storage& addr);

// "host:port", "[v6]:port" or "host" (port 23); false unless the port is 1..65535.
bool SplitHostPort(std::string_view target, std::string* host, std::string* port);

// Writes bytes[*sent..] without blocking, advancing *sent; false when the
// peer is gone.
bool SendPending(int fd, const std::string& bytes, size_t* sent);

}  // namespace qp::comms
