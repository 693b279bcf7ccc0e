#include "replay.h"

namespace qp::replay {

namespace {

std::string CollapseDigits(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (!digit) {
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

size_t CountLineEnds(std::string_view bytes, bool* after_cr) {
  size_t ends = 0;
  for (char c : bytes) {
    if (c == '\r' || (c == '\n' && !*after_cr)) ++ends;
    *after_cr = c == '\r';
  }
  return ends;
}

LineDifference CompareHubLines(std::string_view recorded, std::string_view received) {
  const std::vector<std::string> want = SplitLines(recorded);
  const std::vector<std::string> got = SplitLines(received);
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
  bool after_cr = false;
  for (const comms::RecordedItem& item : recording.items) {
    const auto at = std::chrono::microseconds(static_cast<int64_t>(item.seconds * 1e6));
    if (item.kind == Kind::kFromCaller) {
      plan.steps.push_back({at, item.bytes, plan.hub_lines, last_hub_at});
    } else if (item.kind == Kind::kToCaller) {
      plan.hub_output += item.bytes;
      plan.hub_lines += CountLineEnds(item.bytes, &after_cr);
      last_hub_at = at;
    } else if (item.kind == Kind::kEnd) {
      plan.caller_ended = item.bytes == "caller";
    }
    plan.end_at = at;
  }
  return plan;
}

}  // namespace qp::replay
