// Replaying a call recording (vmodem/recording.h): what the caller sent is
// played to a hub at the recorded pace, and the lines the hub sends are
// compared with the recorded ones.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "vmodem/recording.h"

namespace qp::replay {

// The hub's output split at LF, each line without its CR LF or LF; a last
// line without LF is kept.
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

// One caller send: its bytes, when, and how much of the hub's output the
// recording had seen by then (the replay waits for as much before sending).
struct CallerStep {
  std::chrono::microseconds at{0};
  std::string bytes;
  size_t hub_bytes_before = 0;
};
struct ReplayPlan {
  std::vector<CallerStep> steps;
  std::string hub_output;
  std::chrono::microseconds end_at{0};
  bool caller_ended = false;  // the caller hung up; otherwise the hub or modem did
};
ReplayPlan PlanReplay(const vmodem::Recording& recording);

}  // namespace qp::replay
