#include "platform/serial/receive_window.h"

#include <gtest/gtest.h>

namespace qp::serial {
namespace {

// Presents bytes as the UART would while the window lets it, up to `want`.
int PresentUpTo(ReceiveWindow& window, int want) {
  int n = 0;
  while (n < want && window.MayPresent()) {
    window.Presented();
    ++n;
  }
  return n;
}

TEST(ReceiveWindowTest, FillsTheRingThenWaitsForAQuarterOfItToBeRead) {
  ReceiveWindow window;
  window.Reset(8, 1);  // one byte already in the receive buffer
  EXPECT_EQ(PresentUpTo(window, 100), 7) << "the buffered byte takes a slot";
  EXPECT_FALSE(window.RefillDue());

  window.Removed(1);
  EXPECT_FALSE(window.RefillDue()) << "one free slot is less than a run";
  EXPECT_EQ(PresentUpTo(window, 100), 0);
  window.Removed(2);
  EXPECT_TRUE(window.RefillDue());
  EXPECT_EQ(PresentUpTo(window, 100), 2);

  // Bytes that trickle in while the ring has room go at once, up to full.
  window.Removed(8);
  EXPECT_EQ(PresentUpTo(window, 3), 3);
  EXPECT_FALSE(window.RefillDue()) << "not held back: nothing to refill";
  EXPECT_EQ(PresentUpTo(window, 100), 3);

  // A new ring starts empty whatever the old one held.
  window.Reset(8, 0);
  EXPECT_EQ(PresentUpTo(window, 100), 8);
}

TEST(ReceiveWindowTest, WithoutAReportedRingEveryByteMayGo) {
  ReceiveWindow window;
  EXPECT_EQ(PresentUpTo(window, 5000), 5000);
  EXPECT_FALSE(window.RefillDue());
}

}  // namespace
}  // namespace qp::serial
