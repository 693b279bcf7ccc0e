// Replaying a call recording (comms/recording.h): what the caller sent is
// played to a hub at the recorded pace, and the lines the hub sends are
// compared with the recorded ones.
//
// The line protocol repeats its words and packets at marks of the clock
// (NAK and ACK every 5 seconds, a packet every 3, OK three times), so how
// often a word is repeated depends on the second a call happened to start
// in, and a caller that sent its packet again raced the hub's ACK. A line
// that repeats the line just before it therefore counts once, in the
// comparison and in the lines a send waits for, and "NAK" not at all (the
// hub sends none when the packet beats its first mark, and a packet that
// never checks still shows as the missing ACK): a replay of an unchanged hub
// matches whatever its marks fall on.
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

// The word that only the marks decide on: not compared.
inline constexpr std::string_view kMarkOnlyWord = "NAK";

// The lines as they are compared: "NAK" dropped, a line repeated at once
// counted once.
std::vector<std::string> WithoutRepeats(std::vector<std::string> lines);

// Compares the lines without repeats exactly, except that lines before the
// recording's first "OK" line may differ in their digits (the sign-on's date
// and time): there every run of digits counts as the same. With
// `recorded_only` (a recording cut short) lines the hub sent beyond the
// recorded ones are not compared.
LineDifference CompareHubLines(std::string_view recorded, std::string_view received,
                               bool recorded_only = false);

// Counts the ended lines of output fed in parts, as SplitLines and
// WithoutRepeats see them.
class LineCounter final {
 public:
  void Feed(std::string_view bytes);
  size_t lines() const { return lines_; }

 private:
  void EndLine();

  size_t lines_ = 0;
  std::string current_;
  std::string previous_;
  bool have_previous_ = false;
  bool after_cr_ = false;
};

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
  bool cut = false;           // the recording stopped at its limit while the call went on
};
ReplayPlan PlanReplay(const comms::Recording& recording);

}  // namespace qp::replay
