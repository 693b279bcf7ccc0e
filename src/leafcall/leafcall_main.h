// LeafCall, the node's communications program: calls the hub named in
// NETMAIL.SYS (or takes over a call a front end made), identifies the node
// with the password of <HUB>.NOD, and on the hub's acceptance records what
// the hub settled in NETMAIL.SYS and ends with 0, the line still connected;
// every other end is 99, the line hung up.
//   LEAFCALL [minutes] [/CD] [/DISABLELOG] [/NOSCREEN]
//
// The call, state by state (and what moves it on):
//   start-up   config, NETMAIL.SYS, <HUB>.NOD, port, modem init (SendUntilOk),
//              all but <HUB>.NOD in the callers' frame (comms/caller_frame.h)
//              -> dialling; /CD: the call is already up -> connected
//   dialling   DialNumber: CONNECT -> connected; BUSY, NO CARRIER, NO ANSWER,
//              NO DIALTONE or no result -> pausing; ERROR or F1 -> ended 99
//   pausing    kRedialPauseS, then -> dialling; the minutes used up (counted
//              from StartCall) or F1 -> ended 99
//   connected  RunNodeExchange -> answered; any other outcome -> ended 99
//   answered   return code "0" and NETMAIL.SYS written -> ended 0, the line
//              left up; any other code -> ended 99
//   ended 99   termination handler: HangUp, "ATH0" (not under /CD), close
#pragma once

#include <string>
#include <string_view>

#include "comms/caller_frame.h"
#include "platform/platform.h"

namespace qp {

inline constexpr std::string_view kLeafCallScreenTitle = "LeafCall - Node Communications V1.8";
inline constexpr std::string_view kLeafCallLogTitle =
    "LeafCall - Node Communications - Quillpost Mail Network Software V1.8";
inline constexpr std::string_view kLeafCallClosingTitle =
    "LeafCall - Node Communications - Quillpost Mail Utility V1.8";

// Seconds between two tries of the number.
inline constexpr int kRedialPauseS = 30;
// How long the node waits for the hub's sign-on text after CONNECT before it
// sends ENQ anyway.
inline constexpr int kSignOnWaitS = 20;

// The program body, with the COM ports of platform.ports.
// REQUIRES: platform.ports is set and outlives the program run (termination
// handlers included).
int LeafCallMain(Platform& platform);

// Parameter 1 as minutes (trailing blanks ignored), or 30: how long the node
// keeps calling.
inline int LeafCallMinutesFrom(std::string_view param) { return CallerMinutesFrom(param); }

}  // namespace qp
