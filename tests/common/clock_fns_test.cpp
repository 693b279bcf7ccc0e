/*
 * Sets a simulated clock to chosen times of day and checks the readings, the elapsed times and the
 * delay taken from it. The cases centre on the wraps at 60 seconds and at midnight.
 */
#include "common/clock_fns.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/test_platform.h"

namespace qp {
namespace {

LocalTime At(int hour, int minute, int second, int hundredths) {
  LocalTime t;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  t.hundredths = hundredths;
  return t;
}

TEST(ClockFnsTest, ReadingsOfTheTimeOfDay) {
  TestPlatform tp;
  tp.clock().Set(At(1, 2, 3, 45));
  // 3600000 + 120000 + 3450 ms; the hundredths count as 10 ms each.
  EXPECT_EQ(MillisNow(), 3723450u);
  EXPECT_EQ(SecondsNow(), 3);
  EXPECT_EQ(MinutesNow(), 62);
  tp.clock().Set(At(23, 59, 59, 99));
  EXPECT_EQ(MillisNow(), 86399990u);
  EXPECT_EQ(MinutesNow(), 1439);
}

TEST(ClockFnsTest, ElapsedTimesWrap) {
  TestPlatform tp;
  tp.clock().Set(At(10, 0, 3, 0));
  // From second 58 to second 3 is 3 - 58 + 60 = 5. Minutes wrap at 1440 in the same way: 5 - 1430
  // + 1440 = 15.
  EXPECT_EQ(ElapsedSeconds(58), 5);
  EXPECT_EQ(ElapsedSeconds(3), 0);
  EXPECT_EQ(ElapsedSeconds(0), 3);
  tp.clock().Set(At(0, 5, 0, 0));
  EXPECT_EQ(ElapsedMinutes(1430), 15);
  EXPECT_EQ(ElapsedMinutes(5), 0);
  tp.clock().Set(At(23, 59, 0, 0));
  EXPECT_EQ(ElapsedMinutes(0), 1439);
}

TEST(ClockFnsTest, DelayWaitsOnTheClock) {
  struct Case {
    LocalTime start;
    uint32_t ms;
    int64_t min_ms, max_ms;
  };
  // The 20 ms of slack allows for the clock's steps. In the midnight row the delay ends as the day
  // changes, after 500 ms instead of 3000.
  const Case kCases[] = {
      {At(12, 0, 0, 0), 3000, 3000, 3020},
      {At(12, 0, 0, 0), 0, 0, 20},
      {At(23, 59, 59, 50), 3000, 500, 510},  // the clock passes midnight
      {At(23, 59, 58, 0), 1000, 1000, 1020},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.ms);
    TestPlatform tp;
    tp.clock().Set(k.start);
    int64_t before = tp.clock().elapsed_ms();
    Delay(k.ms);
    int64_t waited = tp.clock().elapsed_ms() - before;
    EXPECT_GE(waited, k.min_ms);
    EXPECT_LE(waited, k.max_ms);
  }
}

}  // namespace
}  // namespace qp
