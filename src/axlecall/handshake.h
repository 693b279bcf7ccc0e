// The call handshake: after the sign-on text, wait for the node's "ENQ",
// receive its identification packet, check its id and password against
// <id>.NOD, settle the protocol (PROTOCOL.DAT) and any external function
// (the lock files), and answer with a packet carrying the return code:
// "0" accepted, "1" id or password wrong, "2" below the BAUD minimum,
// "3" function locked. The outcome is recorded in the SystemControl record.
//
//   node                          hub
//   ENQ (until OK)         ->     OK x3
//   packet (3 s marks)     ->     NAK (5 s marks) until it checks,
//                                 then ACK (5 s marks)
//   EOT x3                 ->     answer packet (3 s marks) until ACK
//   ACK (5 s marks)        ->     EOT x3
#pragma once

#include <string>
#include <string_view>

#include "comms/packet_format.h"
#include "comms/serial_port.h"
#include "common/config.h"
#include "common/control_file.h"
#include "platform/env.h"

namespace qp {

inline constexpr int kEnqLimitS = 55;

// True only when the node was accepted ("0") and acknowledged the answer.
// BAUD in `env` is the lowest connection speed accepted (code "2" below it).
bool Handshake(SerialPort& port, const NetmailConfig& config, const Environment& env,
               SystemControl& record);
bool WaitForEnq(SerialPort& port);
// The first line of <id>.NOD equals the password, both in upper case.
// False for an id that may not become a file name (IsPlainDosBaseName).
bool CheckNodePassword(std::string_view id, std::string_view password);
// The requested protocol when PROTOCOL.DAT allows it, otherwise "Z".
std::string EnableProtocol(std::string_view requested);
void ShowNodeIdent(const NodeIdent& ident);
// Tells a caller that sent no "ENQ" that the hub is going to hang up.
void SendTimeoutNotice(SerialPort& port, const NetmailConfig& config);

}  // namespace qp
