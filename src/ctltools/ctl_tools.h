// QueryCtl and ShowCtl, the two tools over NETMAIL.SYS: QueryCtl turns the
// last call's protocol or function into an exit code for a batch file, ShowCtl
// shows every field. Both change no file and keep no log.
#pragma once

#include <string>

#include "common/control_file.h"
#include "platform/platform.h"

namespace qp {

// QUERYCTL [/PROTOCOL | /P | /FUNCTION | /F]: the protocol letter's number
// (A = 1 .. Z = 26; 0 for an empty protocol or one below "A"), the function
// number's low 8 bits, 0 when neither switch is given; 99 for the usage (no
// parameter, or "?") and for an unreadable NETMAIL.SYS.
int QueryCtlMain(Platform& platform);

// SHOWCTL: dumps NETMAIL.SYS (a cleared record when it cannot be read); 0.
int ShowCtlMain(Platform& platform);

// The exit code QueryCtl gives for a protocol text.
int ProtocolNumber(const std::string& protocol);

// The record that samples/ctltools/NETMAIL.SYS holds: a hub that took a
// node's call settled on Zmodem with function 2.
SystemControl SampleSystemControl();

}  // namespace qp
