// AxleCall, the hub's communications program: takes one call from a node,
// validates it through the handshake, records it in NETMAIL.SYS and ends
// with 0, the line still connected; every other end is 99.
//   AXLECALL [minutes] [/CD] [/DISABLELOG] [/NOSCREEN]
//
// The call session, state by state (and what moves it on):
//   start-up   config, NETMAIL.SYS, port, modem init (SendUntilOk), all in
//              the callers' frame (comms/caller_frame.h) -> waiting; /CD: the
//              call is already up -> answered
//   waiting    WaitForCall: RING, ATA, CONNECT -> answered; time used up or
//              F1 -> ended 99
//   answered   sign-on text sent (not under /CD) -> Handshake
//   validated  NETMAIL.SYS written -> ended 0, the line left up
//   rejected   HangUp, "AT" (SendUntilOk) -> waiting; under /CD -> ended 99
//   ended 99   termination handler: HangUp, "ATH1" (not under /CD), close
#pragma once

#include <string_view>

#include "comms/caller_frame.h"
#include "platform/platform.h"

namespace qp {

inline constexpr std::string_view kAxleCallScreenTitle = "AxleCall - Hub Communications V1.8";
inline constexpr std::string_view kAxleCallLogTitle =
    "AxleCall - Hub Communications - Quillpost Mail Network Software V1.8";
inline constexpr std::string_view kAxleCallClosingTitle =
    "AxleCall - Hub Communications - Quillpost Mail Utility V1.8";

// The program body, with the COM ports of platform.ports.
// REQUIRES: platform.ports is set and outlives the program run (termination
// handlers included).
int AxleCallMain(Platform& platform);

// Parameter 1 as minutes (trailing blanks ignored), or 30: how long the hub
// waits for a call.
inline int WaitMinutesFrom(std::string_view param) { return CallerMinutesFrom(param); }

}  // namespace qp
