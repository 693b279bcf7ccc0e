/*
 * Supplies real time and waiting to programs, and simulated time that moves on request. The host
 * side blocks in poll on a wake eventfd and the watched descriptors, then runs the callbacks of
 * those that are ready. The simulated side keeps a calendar time and a monotonic counter, which
 * Advance moves together; its Idle only chooses how far to go. Both Idles run the idle hook first.
 */
#include "platform/clock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qp {
namespace {

class HostClockImpl final : public Clock {
 public:
  // The eventfd's counter remembers a Wake that comes before the poll, so the next Idle still
  // returns at once.
  HostClockImpl() : wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

  LocalTime Now() override {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local;
    localtime_r(&ts.tv_sec, &local);
    LocalTime t;
    t.year = local.tm_year + 1900;
    t.month = local.tm_mon + 1;
    t.day = local.tm_mday;
    t.weekday = local.tm_wday;
    t.hour = local.tm_hour;
    t.minute = local.tm_min;
    t.second = std::min(local.tm_sec, 59);  // a leap second reads as :59
    t.hundredths = static_cast<int>(ts.tv_nsec / 10000000);
    return t;
  }

  int64_t MonotonicMs() override {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }

  void Idle(int timeout_ms) override {
    // Runs before the descriptor list is built, so watches the hook adds or removes count in this
    // very wait.
    RunIdleHook();
    std::vector<pollfd> fds;
    fds.push_back({wake_fd_, POLLIN, 0});
    for (const Watch& w : watches_) fds.push_back({w.fd, POLLIN, 0});
    int rc = poll(fds.data(), fds.size(), std::max(0, timeout_ms));
    if (rc > 0) {
      if (fds[0].revents & POLLIN) {
        // Reading resets the counter to zero, so several Wakes end one wait; left unread, it would
        // make every later poll return at once.
        uint64_t count;
        (void)!read(wake_fd_, &count, sizeof(count));
      }
      // Callbacks may add or remove watches: work on a copy.
      std::vector<Watch> ready;
      for (size_t i = 1; i < fds.size(); ++i) {
        // A closed descriptor would end each poll immediately and turn waiting into spinning, so
        // its watch is dropped.
        if (fds[i].revents & POLLNVAL) {
          RemoveWaitFd(fds[i].fd);
        } else if (fds[i].revents != 0) {
          for (const Watch& w : watches_) {
            if (w.fd == fds[i].fd) ready.push_back(w);
          }
        }
      }
      for (const Watch& w : ready) {
        if (w.on_readable) w.on_readable();
      }
    }
  }

  void Wake() override {
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof(one));
  }

  void AddWaitFd(int fd) override { WatchFd(fd, nullptr); }

  void WatchFd(int fd, std::function<void()> on_readable) override {
    // Keeps at most one watch per descriptor: watching it again replaces the callback.
    RemoveWaitFd(fd);
    watches_.push_back({fd, std::move(on_readable)});
  }

  void RemoveWaitFd(int fd) override {
    std::erase_if(watches_, [fd](const Watch& w) { return w.fd == fd; });
  }

 private:
  struct Watch {
    int fd;
    std::function<void()> on_readable;
  };
  int wake_fd_;
  std::vector<Watch> watches_;
};

constexpr int64_t kMsPerDay = 86400000;

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[std::clamp(month, 1, 12) - 1];
}

int64_t MsOfDay(const LocalTime& t) {
  return ((t.hour * 60LL + t.minute) * 60 + t.second) * 1000 + t.hundredths * 10;
}

}  // namespace

Clock& HostClock() {
  static HostClockImpl* clock = new HostClockImpl;  // used from exit paths
  return *clock;
}

FakeClock::FakeClock(LocalTime start) : now_(start) {}

LocalTime FakeClock::Now() { return now_; }

// Leaves elapsed_ms_ alone and runs no hooks, so monotonic deadlines do not notice the change.
void FakeClock::Set(LocalTime t) {
  now_ = t;
  sub_hundredth_ms_ = 0;
}

void FakeClock::Advance(int64_t ms) {
  if (ms <= 0) return;
  elapsed_ms_ += ms;
  // Carries the milliseconds now_ cannot show. From 23:59:59.99, Advance(25) gives 86399990 + 25 =
  // 86400015: one day is taken off, and the remaining 15 ms become hundredth 1 with 5 ms carried
  // over.
  int64_t of_day = MsOfDay(now_) + sub_hundredth_ms_ + ms;
  while (of_day >= kMsPerDay) {
    of_day -= kMsPerDay;
    now_.weekday = (now_.weekday + 1) % 7;
    if (++now_.day > DaysInMonth(now_.year, now_.month)) {
      now_.day = 1;
      if (++now_.month > 12) {
        now_.month = 1;
        ++now_.year;
      }
    }
  }
  sub_hundredth_ms_ = static_cast<int>(of_day % 10);
  of_day /= 10;
  now_.hundredths = static_cast<int>(of_day % 100);
  of_day /= 100;
  now_.second = static_cast<int>(of_day % 60);
  of_day /= 60;
  now_.minute = static_cast<int>(of_day % 60);
  now_.hour = static_cast<int>(of_day / 60);
  // Last, so that hooks see the finished time of day.
  for (auto& hook : hooks_) hook(elapsed_ms_);
}

// A wait of 0 still moves time by a millisecond, so that a polling loop on the
// fake clock always reaches its deadline.
void FakeClock::Idle(int timeout_ms) {
  RunIdleHook();
  if (!jump_to_events_) {
    Advance(std::clamp(timeout_ms, 1, std::max(step_ms_, 1)));
    return;
  }
  int64_t wait = std::max(timeout_ms, 1);
  for (auto& source : event_sources_) {
    const std::optional<int64_t> at = source();
    // An event already due still costs 1 ms, so time always moves. At elapsed 100 with a timeout
    // of 50, an event at 130 gives a wait of 30.
    if (at) wait = std::min(wait, std::max<int64_t>(*at - elapsed_ms_, 1));
  }
  Advance(wait);
}

void FakeClock::AddEventSource(std::function<std::optional<int64_t>()> next_event_ms) {
  event_sources_.push_back(std::move(next_event_ms));
}

void FakeClock::AddAdvanceHook(std::function<void(int64_t elapsed_ms)> hook) {
  hooks_.push_back(std::move(hook));
}

}  // namespace qp
