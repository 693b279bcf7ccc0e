// The node's end of the hub call over TCP (through qpmodem): received bytes
// cut into lines at CR (NUL and LF dropped, 255 characters kept, at most 256
// lines queued), the control words and the identification packet exchanged
// with the same repeat rules as the hub: the packet at 3-second marks, NAK
// and ACK at 5-second marks, at most one transmission per mark.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace qp::node {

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

// The node's SendPacket: at once, then at every 3-second mark, until "ACK"
// (then "EOT" three times) or 30 seconds. True when acknowledged.
bool SendPacket(Link& link, const std::string& packet);
// The node's ReceivePacket: NAK at 5-second marks until a valid packet comes,
// then ACK at 5-second marks until "EOT", 30 seconds in all. The packet or
// empty. *acked_at is the time the first ACK went out.
std::string ReceivePacket(Link& link, double* acked_at);

}  // namespace qp::node
