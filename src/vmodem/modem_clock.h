// The virtual modem's time: a monotonic clock for its timers (RING cadence,
// S0, S7, the "+++" guard time, the ring and address limits) and the wall
// clock for the call log and recordings. The host clock reads the system;
// the fake clock moves only when a test advances it.
#pragma once

#include <chrono>
#include <cstdint>

namespace qp::vmodem {

class ModemClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;
  virtual ~ModemClock() = default;
  virtual TimePoint Now() = 0;
  virtual WallTime WallNow() = 0;
};

// The host's clocks (a process-wide singleton).
ModemClock& HostModemClock();

class FakeModemClock final : public ModemClock {
 public:
  TimePoint Now() override { return TimePoint{} + elapsed_; }
  WallTime WallNow() override { return wall_start_ + elapsed_; }
  void Advance(std::chrono::milliseconds by) { elapsed_ += by; }

 private:
  std::chrono::milliseconds elapsed_{1000000};  // far from zero: "never" timers stay in the past
  WallTime wall_start_ = WallTime{} + std::chrono::seconds(1798761600);  // 2027-01-01
};

}  // namespace qp::vmodem
