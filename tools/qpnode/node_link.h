// The node's end of the hub call over TCP (through qpmodem): received bytes
// cut into lines at CR (NUL and LF dropped, 255 characters kept, at most 256
// lines queued), and the line interface the node's half of the call runs on.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "comms/node_exchange.h"

namespace qp::node {

using qp::NodeTransport;

// Wall-clock seconds since the epoch, with a fraction (marks and timing).
double WallNow();
// Monotonic seconds (limits).
double MonoNow();

class Link final {
 public:
  Link() = default;
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Connects to HOST:PORT within timeout_s. Empty on success, else the reason.
  std::string Connect(const std::string& host, const std::string& port, double timeout_s);
  bool connected() const { return fd_ >= 0; }
  void Close();
  // The connection's socket (non-blocking), -1 when not connected; for
  // handing the call to another program.
  int fd() const { return fd_; }

  // Sends the bytes (blocking); a failed write closes the link.
  void Send(std::string_view bytes);
  void SendWord(std::string_view word);  // word + CR
  // Waits up to timeout_ms for bytes and cuts what came into lines.
  void Pump(int timeout_ms);
  std::optional<std::string> TakeLine();

 private:
  void Take(std::string_view bytes);

  int fd_ = -1;
  std::string partial_;
  std::deque<std::string> lines_;
};

// The node's half of the call (comms/node_exchange.h) over a Link, on the
// host's time of day. Remembers a modem result the line carried (BUSY, NO
// CARRIER), which tells why a connection ended before the hub spoke.
class TcpNodeTransport final : public NodeTransport {
 public:
  // REQUIRES: *link outlives the transport.
  explicit TcpNodeTransport(Link& link) : link_(link) {}
  void Send(std::string_view bytes) override { link_.Send(bytes); }
  std::optional<std::string> ReadLine(int64_t deadline_ms) override;
  bool Connected() override { return link_.connected(); }
  int64_t NowMs() override;
  int SecondNow() override;
  int64_t NextSecondMs() override;
  // "BUSY" or "NO CARRIER" when such a line came, else empty.
  const std::string& modem_result() const { return modem_result_; }

 private:
  Link& link_;
  std::string modem_result_;
};

}  // namespace qp::node
