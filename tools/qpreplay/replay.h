// Replaying a call recording (comms/recording.h): what the caller sent is
// played to a hub at the recorded pace, and the lines the hub sends are
// compared with the recorded ones.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "comms/recording.h"

namespace qp::replay {

// The hub's output split into lines ended by CR LF, CR or LF (the hub's
// protocol ends its words with CR alone); a last unended line is kept.
std::vector<std::string> SplitLines(std::string_view bytes);

struct LineDifference {
  bool differ = false;
  size_t line = 0;  // 1-based
  std::string recorded;
  std::string received;  // "(nothing)" when the hub sent fewer lines
};

// Compares the lines exactly, except that lines before the recording's first
// "OK" line may differ in their digits (the sign-on's date and time): there
// every run of digits counts as the same.
LineDifference CompareHubLines(std::string_view recorded, std::string_view received);

// Counts the line ends in bytes as SplitLines sees them; *after_cr carries a
// CR at the end of one part over to the next.
size_t CountLineEnds(std::string_view bytes, bool* after_cr);

// One caller send: its bytes, when, how many lines of the hub's output the
// recording had seen by then and when the last of them ended. The replay
// waits for as many lines (their digits may differ in number, so lines, not
// bytes), then keeps the recorded gaps after that output and after the
// previous send, so a caller's retry stays as far from the hub's words as
// it was.
struct CallerStep {
  std::chrono::microseconds at{0};
  std::string bytes;
  size_t hub_lines_before = 0;
  std::chrono::microseconds hub_at{0};
};
struct ReplayPlan {
  std::vector<CallerStep> steps;
  std::string hub_output;
  size_t hub_lines = 0;
  std::chrono::microseconds end_at{0};
  bool caller_ended = false;  // the caller hung up; otherwise the hub or modem did
};
ReplayPlan PlanReplay(const comms::Recording& recording);

}  // namespace qp::replay
