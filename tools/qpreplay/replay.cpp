#include "replay.h"

#include <algorithm>

namespace qp::replay {

namespace {

std::string CollapseDigits(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (!digit) {
      // A run adds one mark, at its first digit: "10:05" becomes "#:#". The look back at the input
      // keeps a literal '#' before a digit apart, so "#12" gives "##".
      out += line[i];
    } else if (out.empty() || out.back() != '#' || i == 0 || line[i - 1] < '0' ||
               line[i - 1] > '9') {
      out += '#';
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> SplitLines(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const size_t end = bytes.find_first_of("\r\n");
    lines.emplace_back(bytes.substr(0, end));
    if (end == std::string_view::npos) break;
    const bool crlf = bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n';
    bytes.remove_prefix(end + (crlf ? 2 : 1));
  }
  return lines;
}

std::vector<std::string> WithoutRepeats(std::vector<std::string> lines) {
  std::erase(lines, std::string(kMarkOnlyWord));
  const auto end = std::unique(lines.begin(), lines.end());
  lines.erase(end, lines.end());
  return lines;
}

void LineCounter::Feed(std::string_view bytes) {
  for (char c : bytes) {
    if (c == '\r' || (c == '\n' && !after_cr_)) {
      EndLine();
    } else if (c != '\n') {
      current_ += c;
    }
    after_cr_ = c == '\r';
  }
}

void LineCounter::EndLine() {
  if (current_ == kMarkOnlyWord) {
    current_.clear();
    return;
  }
  if (!have_previous_ || current_ != previous_) ++lines_;
  previous_ = std::move(current_);
  have_previous_ = true;
  current_.clear();
}

LineDifference CompareHubLines(std::string_view recorded, std::string_view received,
                               bool recorded_only) {
  const std::vector<std::string> want = WithoutRepeats(SplitLines(recorded));
  std::vector<std::string> got = WithoutRepeats(SplitLines(received));
  if (recorded_only && got.size() > want.size()) got.resize(want.size());
  size_t first_ok = want.size();
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "OK") {
      first_ok = i;
      break;
    }
  }
  LineDifference difference;
  for (size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
    const std::string recorded_line = i < want.size() ? want[i] : "(nothing)";
    const std::string received_line = i < got.size() ? got[i] : "(nothing)";
    const bool same =
        i < want.size() && i < got.size() &&
        (i < first_ok ? CollapseDigits(want[i]) == CollapseDigits(got[i]) : want[i] == got[i]);
    if (!same) {
      difference.differ = true;
      difference.line = i + 1;
      difference.recorded = recorded_line;
      difference.received = received_line;
      return difference;
    }
  }
  return difference;
}

ReplayPlan PlanReplay(const comms::Recording& recording) {
  using Kind = comms::RecordedItem::Kind;
  ReplayPlan plan;
  std::chrono::microseconds last_hub_at{0};
  LineCounter counter;
  for (const comms::RecordedItem& item : recording.items) {
    const auto at = std::chrono::microseconds(static_cast<int64_t>(item.seconds * 1e6));
    if (item.kind == Kind::kFromCaller) {
      plan.steps.push_back({at, item.bytes, counter.lines(), last_hub_at});
    } else if (item.kind == Kind::kToCaller) {
      plan.hub_output += item.bytes;
      counter.Feed(item.bytes);
      last_hub_at = at;
    } else if (item.kind == Kind::kEnd) {
      plan.caller_ended = item.bytes == "caller";
    }
    plan.end_at = at;
    if (item.kind == Kind::kCut) {
      plan.cut = true;  // what came after is not known: the caller's side ends here
      break;
    }
  }
  plan.hub_lines = counter.lines();
  return plan;
}

}  // namespace qp::replay
