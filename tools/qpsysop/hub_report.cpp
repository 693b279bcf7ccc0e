/*
 * Renders a list of calls as one self-contained HTML page: totals, an hourly bar chart, a table
 * per node, the addresses turned away and the latest failures. HubReportHtml takes the totals from
 * the whole list, then hands the same list to each section builder, which returns its piece of
 * HTML as a string. ChartKind sorts outcomes into four kinds for both the totals and the bars, so
 * the two agree on what was rejected or turned away. The calls must come sorted by start, oldest
 * first, because the chart takes its range from the first and last call and the failure list reads
 * from the end.
 */
#include "qpsysop/hub_report.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>

namespace qp::sysop {
namespace {

// The index into these three arrays is the kind's number, which is also the index into a chart
// slot's counts, so a change of order must be made in all three. The names must match what
// ChartKind returns; they also serve as class names on the bars.
constexpr std::array<const char*, 4> kKinds = {"accepted", "rejected", "turned-away", "other"};
constexpr std::array<const char*, 4> kKindLabels = {"accepted", "rejected by the hub",
                                                    "turned away by the modem", "other ends"};
constexpr std::array<const char*, 4> kKindColours = {"#2e7d32", "#c62828", "#ef6c00", "#78909c"};
constexpr int kShownFailures = 20;
constexpr int kShownAddresses = 10;

// Log text such as node names, peers and hub lines can hold any character, so it goes through here
// before it enters the page. Each character is replaced once in a single pass, so the "&" of an
// added "&lt;" is not escaped again.
std::string Html(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// "-" for a time that never was (no accepted call yet).
std::string Local(time_t t, const char* format) { return t == 0 ? "-" : LocalText(t, format); }

int KindIndex(const Call& call) {
  const std::string kind = ChartKind(call);
  for (size_t i = 0; i < kKinds.size(); ++i) {
    if (kind == kKinds[i]) return static_cast<int>(i);
  }
  // A kind missing from kKinds falls into the last one, "other", so the result is always a valid
  // index.
  return 3;
}

// Local midnight at or before t.
time_t DayStart(time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // -1 lets mktime work out whether summer time applies at midnight; the flag localtime_r set
  // belongs to t's own hour, which can differ on the day of a clock change.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// Moves by calendar days rather than by 86400 seconds, since a day with a clock change lasts 23 or
// 25 hours. mktime normalises a day out of range: January 31 plus 1 is day 32, which becomes
// February 1, and negative counts work the same way.
time_t AddDays(time_t day_start, int days) {
  std::tm tm{};
  localtime_r(&day_start, &tm);
  tm.tm_mday += days;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// Units are decimal: 9999 stays "9999", 12345 becomes "12.3 kB" and 10000000 becomes "10.0 MB".
std::string Bytes(uint64_t n) {
  char buf[32];
  if (n < 10000) return std::to_string(n);
  if (n < 10'000'000) {
    std::snprintf(buf, sizeof buf, "%.1f kB", static_cast<double>(n) / 1000);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1e6);
  }
  return buf;
}

std::string Chart(const std::vector<Call>& calls, time_t now) {
  // The days shown: those from the first to the last call, at most the last
  // kMaxChartDays, ending with the day of the last call (today with none).
  const time_t last = calls.empty() ? now : calls.back().start;
  const time_t last_day = DayStart(last);
  int days = 1;
  if (!calls.empty()) {
    // Steps back a day at a time until the first call's day is covered. With calls from the 3rd to
    // the 5th, days goes 1, 2, 3 and stops, because the 2nd lies before the first day; `from` is
    // then the 3rd.
    const time_t first_day = DayStart(calls.front().start);
    while (days < kMaxChartDays && AddDays(last_day, -days) >= first_day) ++days;
  }
  const time_t from = AddDays(last_day, -(days - 1));
  const time_t to = AddDays(last_day, 1);
  const int slots = days * 24;
  // One entry per hour shown, at day * 24 + hour, each holding a count per kind in the order of
  // kKinds.
  std::vector<std::array<int64_t, 4>> counts(slots, std::array<int64_t, 4>{});
  for (const Call& c : calls) {
    // Calls older than the days shown are left out of the chart, though they still count in the
    // page's totals and tables.
    if (c.start < from || c.start >= to) continue;
    // Hours counted on the wall clock, so a day of a clock change keeps 24 columns.
    std::tm tm{};
    localtime_r(&c.start, &tm);
    // Two local midnights may be an hour more or less than whole days apart, so half a day is
    // added before dividing. 23 hours give (82800 + 43200) / 86400 = 1, and 25 hours give (90000 +
    // 43200) / 86400 = 1; without it the first would give 0.
    const int day = static_cast<int>((DayStart(c.start) - from + 43200) / 86400);
    // The clamp keeps the index inside counts. In the hour repeated when clocks go back, both
    // passes land in the same column.
    const int slot = std::clamp(day, 0, days - 1) * 24 + tm.tm_hour;
    counts[slot][KindIndex(c)] += c.count;  // a summary line whole, at its first connection
  }
  // Starts at 1 so that the divisions by peak below hold when there are no calls.
  int64_t peak = 1;
  for (const auto& slot : counts) peak = std::max(peak, slot[0] + slot[1] + slot[2] + slot[3]);

  constexpr int kWidth = 1160, kHeight = 280, kLeft = 44, kTop = 12, kBottom = 40;
  const int plot_w = kWidth - kLeft - 8;
  const int plot_h = kHeight - kTop - kBottom;
  const double slot_w = static_cast<double>(plot_w) / slots;
  // Bars fill four fifths of their slot but stay at least one unit wide, so they remain visible
  // when many days make the slots narrow.
  const double bar_w = std::max(1.0, slot_w * 0.8);
  std::string svg;
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "<svg id=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 %d %d\" "
                "width=\"%d\" height=\"%d\" role=\"img\" aria-label=\"Calls per hour\">\n",
                kWidth, kHeight, kWidth, kHeight);
  svg += buf;
  // The count axis: 0, half and the peak.
  for (int64_t tick : {int64_t{0}, peak / 2, peak}) {
    if (tick == 0 && peak == 0) continue;
    // SVG's y grows downwards, so a count is subtracted from the baseline at kTop + plot_h = 240.
    // The middle tick is a whole number placed at its true height: with a peak of 5 it reads 2 and
    // sits at two fifths, not at half.
    const double y = kTop + plot_h - static_cast<double>(tick) / peak * plot_h;
    std::snprintf(buf, sizeof buf,
                  "<line class=\"grid\" x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\"/>"
                  "<text class=\"tick\" x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%lld</text>\n",
                  kLeft, y, kLeft + plot_w, y, kLeft - 6, y + 4, static_cast<long long>(tick));
    svg += buf;
  }
  // The hour axis: a label every six hours, the date at each midnight.
  for (int s = 0; s <= slots; s += 6) {
    const double x = kLeft + s * slot_w;
    std::snprintf(buf, sizeof buf,
                  "<line class=\"axis\" x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\"/>\n", x,
                  kTop + plot_h, x, kTop + plot_h + (s % 24 == 0 ? 10 : 4));
    svg += buf;
    // The mark at the right edge closes the axis but gets no label, since it would name the day
    // after the last one shown.
    if (s == slots) break;
    const std::string label =
        s % 24 == 0 ? Local(AddDays(from, s / 24), "%m-%d") : std::to_string(s % 24) + "h";
    std::snprintf(buf, sizeof buf, "<text class=\"%s\" x=\"%.1f\" y=\"%d\">%s</text>\n",
                  s % 24 == 0 ? "day" : "hour", x + 2, kTop + plot_h + 22, label.c_str());
    svg += buf;
  }
  for (int s = 0; s < slots; ++s) {
    // The kinds are stacked from the baseline up, and y is moved before drawing because a rect is
    // placed by its top edge. In a peak slot of 10 calls, 6 accepted give a height of 136.8 and y
    // = 103.2, then 4 rejected give 91.2 and y = 12, exactly kTop.
    double y = kTop + plot_h;
    const double x = kLeft + s * slot_w + (slot_w - bar_w) / 2;
    for (size_t k = 0; k < kKinds.size(); ++k) {
      const int64_t n = counts[s][k];
      if (n == 0) continue;
      const double h = static_cast<double>(n) / peak * plot_h;
      y -= h;
      // Goes into the rect's title element, which browsers show as a tooltip, so the exact numbers
      // can be read without a script.
      const std::string when = Local(AddDays(from, s / 24), "%m-%d") + " " +
                               (s % 24 < 10 ? "0" : "") + std::to_string(s % 24) + ":00";
      std::snprintf(buf, sizeof buf,
                    "<rect class=\"bar %s\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
                    "fill=\"%s\"><title>%s: %lld %s</title></rect>\n",
                    kKinds[k], x, y, bar_w, h, kKindColours[k], when.c_str(),
                    static_cast<long long>(n), kKindLabels[k]);
      svg += buf;
    }
  }
  std::snprintf(buf, sizeof buf,
                "<line class=\"axis\" x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\"/>\n</svg>\n", kLeft,
                kTop + plot_h, kLeft + plot_w, kTop + plot_h);
  svg += buf;
  std::string legend = "<p class=\"legend\">";
  for (size_t k = 0; k < kKinds.size(); ++k) {
    legend += std::string("<span><i style=\"background:") + kKindColours[k] + "\"></i>" +
              kKindLabels[k] + "</span> ";
  }
  legend += "</p>\n";
  // `to` is the midnight after the last day, so one second less is needed to get the last day's
  // own date.
  const std::string first = Local(from, "%Y-%m-%d"), final_day = Local(to - 1, "%Y-%m-%d");
  return "<h2>Calls per hour, " + (days == 1 ? first : first + " to " + final_day) + "</h2>\n" +
         svg + legend;
}

std::string NodeTable(const std::vector<Call>& calls) {
  const std::vector<NodeSummary> nodes = SummarizeNodes(calls);
  std::string out = "<h2>Nodes</h2>\n";
  if (nodes.empty()) return out + "<p>No node called.</p>\n";
  out +=
      "<table id=\"nodes\"><thead><tr><th>Node</th><th>Calls</th><th>Accepted</th>"
      "<th>Failures by reason</th><th>Last call</th><th>Last accepted</th>"
      "<th>Bytes from node</th><th>Bytes to node</th></tr></thead>\n<tbody>\n";
  for (const NodeSummary& s : nodes) {
    std::string reasons;
    // Builds a list such as "password 2, speed 1"; it stays empty for a node without rejections,
    // which the row below shows as "-".
    for (const auto& [reason, count] : s.rejected) {
      reasons += (reasons.empty() ? "" : ", ") + Html(reason) + " " + std::to_string(count);
    }
    // The reasons cell is opened as "<td" without its closing bracket, because the next piece
    // supplies either ">-" or the "bad" class with the list.
    out += "<tr><td>" + Html(s.node) + "</td><td class=\"n\">" + std::to_string(s.calls) +
           "</td><td class=\"n\">" + std::to_string(s.accepted) + "</td><td" +
           (reasons.empty() ? ">-" : " class=\"bad\">" + reasons) + "</td><td>" +
           Local(s.last_seen, "%Y-%m-%d %H:%M") + "</td><td>" +
           Local(s.last_accepted, "%Y-%m-%d %H:%M") + "</td><td class=\"n\">" + Bytes(s.bytes_in) +
           "</td><td class=\"n\">" + Bytes(s.bytes_out) + "</td></tr>\n";
  }
  return out + "</tbody></table>\n";
}

// The address a turned-away caller is counted under, as the modem's limits
// count it: an IPv4 address, or an IPv6 address's /64 ("2001:db8:0:1::/64"),
// so that a caller's first connection and the modem's summary of the rest
// fall in one row.
std::string AddressGroup(const std::string& peer) {
  if (peer.empty()) return "?";
  unsigned char bytes[16];
  // A peer with a slash is already a group from a summary line, and one that does not parse as
  // IPv6 is an IPv4 address or other text; both are used as they stand.
  if (peer.find('/') != std::string::npos || inet_pton(AF_INET6, peer.c_str(), bytes) != 1) {
    return peer;
  }
  char text[INET6_ADDRSTRLEN] = "";
  static constexpr unsigned char kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kV4Mapped, kV4Mapped + 12, bytes)) {
    return inet_ntop(AF_INET, bytes + 12, text, sizeof text) ? text : peer;
  }
  // Clears the lower 64 bits, so "2001:db8:0:1::5" becomes "2001:db8:0:1::/64", the same text a
  // summary line carries.
  std::fill(bytes + 8, bytes + 16, 0);
  return inet_ntop(AF_INET6, bytes, text, sizeof text) ? std::string(text) + "/64" : peer;
}

std::string TurnedAway(const std::vector<Call>& calls) {
  struct Counts {
    int64_t busy = 0, limited = 0, refused = 0;
    time_t last = 0;
    int64_t total() const { return busy + limited + refused; }
  };
  std::map<std::string, Counts> by_address;
  for (const Call& c : calls) {
    if (!c.turned_away()) continue;
    // A new address starts with zero counts. The conditional below picks the counter to add to;
    // turned_away() has let only three outcomes through, so its last branch means "refused".
    Counts& n = by_address[AddressGroup(c.peer)];
    (c.outcome == "busy" ? n.busy : c.outcome == "limited" ? n.limited : n.refused) += c.count;
    n.last = std::max(n.last, c.last);
  }
  std::string out = "<h2>Callers turned away by the modem</h2>\n";
  if (by_address.empty()) return out + "<p>None: no caller was busy, limited or refused.</p>\n";
  std::vector<std::pair<std::string, Counts>> top(by_address.begin(), by_address.end());
  // The map hands over the addresses in text order and the sort is stable, so addresses with equal
  // totals keep that order and the table is the same on every run.
  std::stable_sort(top.begin(), top.end(), [](const auto& a, const auto& b) {
    return a.second.total() > b.second.total();
  });
  out +=
      "<table id=\"refused\"><thead><tr><th>Address</th><th>Calls</th><th>Busy</th>"
      "<th>Over the address limits</th><th>Not on the allow list</th><th>Last</th></tr>"
      "</thead>\n<tbody>\n";
  for (size_t i = 0; i < top.size() && i < static_cast<size_t>(kShownAddresses); ++i) {
    const Counts& n = top[i].second;
    out += "<tr><td>" + Html(top[i].first) + "</td><td class=\"n\">" + std::to_string(n.total()) +
           "</td><td class=\"n\">" + std::to_string(n.busy) + "</td><td class=\"n\">" +
           std::to_string(n.limited) + "</td><td class=\"n\">" + std::to_string(n.refused) +
           "</td><td>" + Local(n.last, "%Y-%m-%d %H:%M") + "</td></tr>\n";
  }
  out += "</tbody></table>\n";
  if (top.size() > static_cast<size_t>(kShownAddresses)) {
    out += "<p>" + std::to_string(top.size() - kShownAddresses) + " more addresses.</p>\n";
  }
  return out;
}

std::string LastFailures(const std::vector<Call>& calls) {
  std::string out = "<h2>Last failures</h2>\n";
  std::vector<const Call*> failed;
  // Reads from the newest call back and stops at kShownFailures, so the list runs newest first.
  for (auto it = calls.rbegin(); it != calls.rend() && failed.size() < kShownFailures; ++it) {
    // Only calls with a known node are listed, which leaves out callers who never got as far as
    // sending a SystemID. The pointers refer into the caller's vector, which must not change while
    // they are used.
    if (!it->accepted() && !it->node.empty()) failed.push_back(&*it);
  }
  if (failed.empty()) return out + "<p>No call the hub answered failed.</p>\n";
  out += "<div id=\"failures\">\n";
  for (const Call* c : failed) {
    const std::string note = EndedByNote(*c);
    out += "<details class=\"failure\" open><summary>" + Local(c->start, "%Y-%m-%d %H:%M:%S") +
           " &mdash; " + Html(c->node) + " &mdash; " + Html(c->outcome) +
           (c->peer.empty() ? "" : " &mdash; from " + Html(c->peer)) +
           (note.empty() ? "" : " &mdash; " + Html(note)) + "</summary><pre>";
    for (const std::string& l : c->log_lines) out += Html(l) + "\n";
    out += "</pre></details>\n";
  }
  return out + "</div>\n";
}

// The class names and the chart's id here must match those written by the functions above. Bar and
// legend colours are not set here but come from kKindColours.
constexpr const char* kStyle = R"(
body{font:15px/1.4 system-ui,sans-serif;margin:24px 32px;color:#1c2430;background:#fafbfc}
h1{font-size:22px;margin:0 0 4px}h2{font-size:17px;margin:28px 0 8px}
.sub{color:#5b6675;margin:0}
.cards{display:flex;gap:12px;margin:16px 0}
.card{background:#fff;border:1px solid #d9dee5;border-radius:6px;padding:8px 16px}
.card b{display:block;font-size:24px}
#chart{background:#fff;border:1px solid #d9dee5;border-radius:6px;max-width:100%;height:auto}
#chart .grid{stroke:#e6e9ee}#chart .axis{stroke:#7b8796}
#chart text{font-size:11px;fill:#5b6675}#chart .day{font-weight:bold;fill:#1c2430}
.legend span{margin-right:16px}.legend i{display:inline-block;width:12px;height:12px;margin-right:5px;vertical-align:-1px}
table{border-collapse:collapse;background:#fff;border:1px solid #d9dee5}
th,td{padding:4px 10px;border-bottom:1px solid #e6e9ee;text-align:left}
th{background:#eef1f5}td.n{text-align:right}td.bad{color:#b71c1c}
pre{background:#111820;color:#d8dee9;padding:8px 12px;overflow-x:auto;font-size:13px;margin:4px 0 12px}
summary{cursor:default}footer{margin-top:32px;color:#5b6675;font-size:13px}
)";

}  // namespace

// The one place where an outcome is given its kind. An outcome not named here, including an empty
// one, becomes "other", so a new hub verdict must be added to the list below to count as rejected.
std::string ChartKind(const Call& call) {
  if (call.accepted()) return "accepted";
  if (call.outcome == "password" || call.outcome == "speed" || call.outcome == "locked") {
    return "rejected";
  }
  if (call.turned_away()) return "turned-away";
  return "other";
}

std::string HubReportHtml(const std::vector<Call>& calls, const ReportSources& sources,
                          time_t now) {
  // These add up connections, not entries: a summary line with a count of 40 adds 40. Calls of
  // kind "other" have no card, so the three can come to less than the total.
  int64_t accepted = 0, rejected = 0, turned_away = 0;
  for (const Call& c : calls) {
    const std::string kind = ChartKind(c);
    if (kind == "accepted") accepted += c.count;
    if (kind == "rejected") rejected += c.count;
    if (kind == "turned-away") turned_away += c.count;
  }
  const std::string total = std::to_string(Connections(calls));
  // The policy forbids every load and script and allows only inline style, which the style block
  // and the legend's style attributes need. A script, image or outside stylesheet added to the
  // page would be blocked by the browser until the policy is changed too.
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Quillpost hub report</title>\n<style>" +
      std::string(kStyle) + "</style>\n</head>\n<body>\n<h1>Quillpost hub report</h1>\n" +
      "<p class=\"sub\">Made " + Local(now, "%Y-%m-%d %H:%M") + " from " + total +
      " calls.</p>\n<div class=\"cards\">" + "<div class=\"card\"><b>" + total + "</b>calls</div>" +
      "<div class=\"card\"><b>" + std::to_string(accepted) + "</b>accepted</div>" +
      "<div class=\"card\"><b>" + std::to_string(rejected) + "</b>rejected by the hub</div>" +
      "<div class=\"card\"><b>" + std::to_string(turned_away) +
      "</b>turned away by the modem</div></div>\n";
  page += Chart(calls, now);
  page += NodeTable(calls);
  page += TurnedAway(calls);
  page += LastFailures(calls);
  page += "<footer>Sources:";
  // File names are escaped like log text, since a path may contain "&" or "<".
  for (const std::string& f : sources.call_logs) page += " call log " + Html(f) + ";";
  for (const std::string& f : sources.hub_logs) page += " activity log " + Html(f) + ";";
  page +=
      " times are this host's local time. This page has no scripts and loads no other "
      "file.</footer>\n</body>\n</html>\n";
  return page;
}

}  // namespace qp::sysop
