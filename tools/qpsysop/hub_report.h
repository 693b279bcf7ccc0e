// The hub report ("quillpost report -o FILE.html"): one self-contained HTML
// page (no script, no external file, no network) with the calls per hour of
// the last days as an inline SVG bar chart by outcome, the per-node table,
// the callers the modem turned away, and the last failures with their log
// lines.
//
// The chart: one stacked column per hour, one <rect class="bar KIND"> per
// outcome kind that hour had (accepted, rejected by the hub, turned away by
// the modem, other), each with a <title> that says what it counts. The page
// counts connections: a summary line of the call log counts as its "count"
// everywhere, in the chart whole in the hour of its first connection (it
// spans at most the modem's one-minute interval). The turned-away table
// groups IPv6 callers by /64, as the modem's limits do.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "qpsysop/call_history.h"

namespace qp::sysop {

struct ReportSources {
  std::vector<std::string> call_logs;
  std::vector<std::string> hub_logs;
};

inline constexpr int kMaxChartDays = 7;

// The page for these calls, made at `now`.
std::string HubReportHtml(const std::vector<Call>& calls, const ReportSources& sources, time_t now);

// The chart's kind of a call's outcome: "accepted", "rejected", "turned-away"
// or "other".
std::string ChartKind(const Call& call);

}  // namespace qp::sysop
