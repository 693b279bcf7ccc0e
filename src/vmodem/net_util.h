// The modem's log line on standard error ("qpmodem: ..."), at most 20 a
// second: under a flood further lines are counted and their number logged
// when there is room again. The socket helpers it shares with the tools are
// in comms/net_address.h.
#pragma once

#include "comms/net_address.h"

namespace qp::vmodem {

void ModemLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qp::vmodem
