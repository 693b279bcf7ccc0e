// Time of day and waiting. The host clock reads local time with hundredths and
// gives the processor away by blocking (poll) on the program's event sources;
// the fake clock lets tests run protocol timeouts in microseconds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace qp {

struct LocalTime {
  int year = 1991;
  int month = 1;    // 1..12
  int day = 1;      // 1..31
  int weekday = 2;  // 0 = Sunday
  int hour = 0;
  int minute = 0;
  int second = 0;
  int hundredths = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual LocalTime Now() = 0;
  // Milliseconds on a clock that only moves forward (it does not follow the
  // time of day across midnight or a setting of the host's clock): protocol
  // deadlines are measured on it.
  virtual int64_t MonotonicMs() = 0;
  // Gives the processor away: returns when an event source is ready (a key, a
  // byte on the serial line: see Wake), or after at most timeout_ms.
  virtual void Idle(int timeout_ms) = 0;
  // Thread-safe: makes a pending or the next Idle return at once. The serial
  // line's I/O thread calls it after a byte arrives or the carrier changes.
  virtual void Wake() = 0;
  // Host descriptors that end an Idle when readable (the keyboard).
  virtual void AddWaitFd(int fd) {}
  virtual void RemoveWaitFd(int fd) {}
  // Like AddWaitFd, and Idle calls on_readable when fd is readable (the
  // keyboard takes its bytes in there, so unread input cannot keep Idle from
  // blocking).
  virtual void WatchFd(int fd, std::function<void()> on_readable) { AddWaitFd(fd); }

  // Every Idle runs the hook first, on the program's thread: the program's
  // own work before it gives the processor away.
  void SetIdleHook(std::function<void()> hook) { idle_hook_ = std::move(hook); }

 protected:
  void RunIdleHook() {
    if (idle_hook_) idle_hook_();
  }

 private:
  std::function<void()> idle_hook_;
};

// The host's clock (a process-wide singleton).
Clock& HostClock();

// A clock that moves only when told to, or by Idle. Idle(ms) advances the time
// by min(ms, step_ms) and then runs the advance hooks (scripted devices deliver
// their bytes from there), so a wait loop on the fake clock ends after the
// same number of simulated milliseconds as on the host.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(LocalTime start = {});
  LocalTime Now() override;
  int64_t MonotonicMs() override { return elapsed_ms_; }
  void Idle(int timeout_ms) override;
  void Wake() override {}

  void Set(LocalTime t);
  void Advance(int64_t ms);  // crosses midnight into the next day
  // Milliseconds since the fake clock was made (monotonic, for tests).
  int64_t elapsed_ms() const { return elapsed_ms_; }
  void set_step_ms(int ms) { step_ms_ = ms; }
  // Called after every advance with the monotonic elapsed time.
  void AddAdvanceHook(std::function<void(int64_t elapsed_ms)> hook);
  // Tells the elapsed milliseconds of its next scheduled event, if any (the
  // simulated serial ports' devices).
  void AddEventSource(std::function<std::optional<int64_t>()> next_event_ms);
  // With jumps on, Idle(ms) moves the time straight to the earliest event of
  // the sources or to the end of the wait, whichever comes first, as the host
  // clock sleeps until an event or its timeout; the step no longer applies.
  // Fuzz targets wait through a minute of simulated time in a few calls.
  void set_jump_to_events(bool on) { jump_to_events_ = on; }

 private:
  LocalTime now_;
  int sub_hundredth_ms_ = 0;  // milliseconds below the hundredth shown in now_
  int64_t elapsed_ms_ = 0;
  int step_ms_ = 10;
  std::vector<std::function<void(int64_t)>> hooks_;
  std::vector<std::function<std::optional<int64_t>()>> event_sources_;
  bool jump_to_events_ = false;
};

}  // namespace qp
