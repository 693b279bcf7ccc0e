// The packet link over a connected modem line: lines ended by CR, the
// control words ENQ, ACK, NAK, EOT and OK, and one identification packet in
// each direction. Repeats happen at marks: seconds of the clock whose count is
// a multiple of the period (3 for the packet, 5 for NAK and ACK), at most one
// transmission per mark. Messages go to the screen only, except the
// "Remote Version = " line, which is logged.
#pragma once

#include <string>
#include <string_view>

#include "comms/packet_format.h"
#include "comms/serial_port.h"

namespace qp {

inline constexpr int kExchangeLimitS = 30;
inline constexpr int kLineLimitS = 20;
inline constexpr int kPacketPeriodS = 3;
inline constexpr int kReplyPeriodS = 5;

// One line up to CR (NUL and LF dropped, at most 255 characters kept); empty
// when no CR came within `limit_s` seconds (0: no limit) or the carrier went.
std::string ReadLine(SerialPort& port, int limit_s);
// Size and check test of a received line, with its screen messages.
bool CheckPacket(std::string_view line);
// Sends the packet until "ACK" comes (30 seconds at most), then "EOT" three
// times. True when acknowledged.
bool SendPacket(SerialPort& port, std::string_view packet);
// Waits up to 30 seconds for a valid packet (sending NAK), acknowledges it
// (sending ACK) until "EOT" comes. The packet, or empty when none came.
std::string ReceivePacket(SerialPort& port);
// Logs the remote version and decodes the packet.
NodeIdent ParsePacket(std::string_view line);

}  // namespace qp
