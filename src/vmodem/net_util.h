// The modem's log line on standard error ("qpmodem: ..."); the socket
// helpers it shares with the tools are in comms/net_address.h.
#pragma once

#include "comms/net_address.h"

namespace qp::vmodem {

void ModemLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qp::vmodem
