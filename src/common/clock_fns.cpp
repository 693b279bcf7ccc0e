/*
 * Turns the current platform's clock into plain numbers and waits; every wait here goes through
 * the clock's Idle.
 */
#include "common/clock_fns.h"

#include <algorithm>

#include "platform/platform.h"

namespace qp {
namespace {

constexpr int kGiveAwayTickMs = 50;

LocalTime Now() { return CurrentPlatform().clock->Now(); }

uint32_t MillisOf(const LocalTime& t) {
  return static_cast<uint32_t>(t.hour) * 3600000u + static_cast<uint32_t>(t.minute) * 60000u +
         static_cast<uint32_t>(t.second) * 1000u + static_cast<uint32_t>(t.hundredths) * 10u;
}

}  // namespace

int SecondsNow() { return Now().second; }

int MinutesNow() {
  LocalTime t = Now();
  return t.hour * 60 + t.minute;
}

uint32_t MillisNow() { return MillisOf(Now()); }

int64_t MonotonicMillis() { return CurrentPlatform().clock->MonotonicMs(); }

void Delay(uint32_t ms) {
  Clock& clock = *CurrentPlatform().clock;
  const uint64_t start = MillisNow();
  const uint64_t end = start + ms;
  for (;;) {
    uint64_t now = MillisNow();
    // The second test ends a wait across midnight: from 86399000 with 2000 ms the end is 86401000,
    // which the time of day never reaches.
    if (now > end || now < start) return;
    // Sleep until just past the end; an event may end the sleep earlier and
    // the clock is read again.
    uint64_t remaining = end - now + 1;
    clock.Idle(static_cast<int>(std::min<uint64_t>(remaining, 1000)));
  }
}

void GiveAway() { CurrentPlatform().clock->Idle(kGiveAwayTickMs); }

void GiveAwayToNextSecond() {
  // At 12340 ms this idles for 660; on an exact second it is 1000, never 0.
  CurrentPlatform().clock->Idle(static_cast<int>(1000 - MillisNow() % 1000));
}

int ElapsedSeconds(int start_second) {
  int elapsed = SecondsNow() - start_second;
  // From 58 to 3 gives -55 + 60 = 5; whole minutes are lost, so 65 seconds also read as 5.
  return elapsed < 0 ? elapsed + 60 : elapsed;
}

int ElapsedMinutes(int start_minute) {
  int elapsed = MinutesNow() - start_minute;
  return elapsed < 0 ? elapsed + 1440 : elapsed;
}

}  // namespace qp
