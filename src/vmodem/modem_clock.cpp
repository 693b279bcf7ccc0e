/*
 * Supplies one process-wide clock object, built on the first call, whose two readings come from
 * the standard steady and system clocks.
 */
#include "vmodem/modem_clock.h"

namespace qp::vmodem {

namespace {

class HostClock final : public ModemClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() override { return std::chrono::system_clock::now(); }
};

}  // namespace

ModemClock& HostModemClock() {
  static HostClock clock;
  return clock;
}

}  // namespace qp::vmodem
