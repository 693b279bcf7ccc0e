// Time of day and waiting on the current platform's clock. Elapsed times are
// measured on the wrapping clocks: seconds wrap at 60, minutes at 1440.
#pragma once

#include <cstdint>

namespace qp {

int SecondsNow();      // 0..59
int MinutesNow();      // hours * 60 + minutes, 0..1439
uint32_t MillisNow();  // 0..86 399 990
// Milliseconds on the platform's monotonic clock (deadlines that neither
// midnight nor a change of the time of day can move).
int64_t MonotonicMillis();
// Waits at least `ms` milliseconds, or until the clock passes midnight,
// giving the processor away between readings.
void Delay(uint32_t ms);
// Gives the processor away once (returns on an event or after a short tick).
void GiveAway();
// Gives the processor away until an event (a byte or a carrier change on the
// line wakes the clock) or the clock's next whole second: a wait on the line
// whose limit counts whole seconds sees it run out as soon as with GiveAway,
// and wakes a twentieth as often.
void GiveAwayToNextSecond();

// SecondsNow() - start, plus 60 when negative.
int ElapsedSeconds(int start_second);
// MinutesNow() - start, plus 1440 when negative.
int ElapsedMinutes(int start_minute);

}  // namespace qp
