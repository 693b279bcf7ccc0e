#include "qpsysop/call_history.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "common/dos_names.h"

namespace qp::sysop {
namespace {

// ---- A flat JSON object: string, number, null, true/false values ----

class FlatJson final {
 public:
  // False when the text is not one flat JSON object.
  bool Parse(std::string_view text) {
    text_ = text;
    pos_ = 0;
    values_.clear();
    Blanks();
    if (!Take('{')) return false;
    Blanks();
    if (Take('}')) return AtEnd();
    for (;;) {
      std::string key;
      Blanks();
      if (!String(&key)) return false;
      Blanks();
      if (!Take(':')) return false;
      Blanks();
      std::string value;
      if (Peek() == '"') {
        if (!String(&value)) return false;
      } else {
        const size_t start = pos_;
        while (pos_ < text_.size() && std::strchr(",} \t\r\n", text_[pos_]) == nullptr) ++pos_;
        value = std::string(text_.substr(start, pos_ - start));
        if (value.empty() || value == "{" || value == "[") return false;
        if (value == "null") value.clear();
      }
      values_[key] = value;
      Blanks();
      if (Take('}')) return AtEnd();
      if (!Take(',')) return false;
    }
  }

  std::string Get(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
  }
  bool Has(const std::string& key) const { return values_.count(key) != 0; }

 private:
  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }
  void Blanks() {
    while (pos_ < text_.size() && std::strchr(" \t\r\n", text_[pos_]) != nullptr) ++pos_;
  }
  bool AtEnd() {
    Blanks();
    return pos_ == text_.size();
  }
  bool String(std::string* out) {
    if (!Take('"')) return false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (pos_ >= text_.size()) return false;
      const char e = text_[pos_++];
      switch (e) {
        case 'n':
          *out += '\n';
          break;
        case 't':
          *out += '\t';
          break;
        case 'r':
          *out += '\r';
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'u': {
          if (pos_ + 4 > text_.size()) return false;
          unsigned code = 0;
          for (int i = 0; i < 4; ++i) {
            const char h = text_[pos_++];
            code <<= 4;
            if (h >= '0' && h <= '9')
              code |= h - '0';
            else if (h >= 'a' && h <= 'f')
              code |= h - 'a' + 10;
            else if (h >= 'A' && h <= 'F')
              code |= h - 'A' + 10;
            else
              return false;
          }
          *out += code < 0x80 ? static_cast<char>(code) : '?';
          break;
        }
        default:
          *out += e;
      }
    }
    return false;
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::map<std::string, std::string> values_;
};

// The broken-down time of a date and time of day; tm_isdst as given.
std::tm CalendarTime(int y, int mo, int d, int h, int mi, int s, int isdst) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = isdst;
  return tm;
}

std::optional<time_t> ParseRfc3339(const std::string& text) {
  int y, mo, d, h, mi, s;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6) {
    return std::nullopt;
  }
  if (text.empty() || text.back() != 'Z') return std::nullopt;
  std::tm tm = CalendarTime(y, mo, d, h, mi, s, 0);
  return timegm(&tm);
}

bool ParseUnsigned(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

// "HH:MM:SS MM-DD-YY" (Phone answered) or "MM-DD-YY HH:MM:SS" (a date line),
// the host's local time.
std::optional<time_t> LocalStamp(int mo, int d, int y, int h, int mi, int s) {
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::tm tm = CalendarTime(y < 80 ? 2000 + y : 1900 + y, mo, d, h, mi, s, -1);
  return mktime(&tm);
}

std::string ReadAll(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The lines of an answered call that decide the hub's verdict, each a mark.
enum Mark : unsigned {
  kValidated = 1u << 0,
  kWrong = 1u << 1,
  kRight = 1u << 2,
  kLocked = 1u << 3,
  kNoAck = 1u << 4,
  kAcked = 1u << 5,
  kNoPacket = 1u << 6,
  kNoEnq = 1u << 7,
  kDropped = 1u << 8,
  kWriteError = 1u << 9,
};

struct MarkLine {
  const char* text;
  unsigned mark;
  bool within = false;  // the text may stand anywhere in the line
};

constexpr MarkLine kMarkLines[] = {
    {"Node Identification Validated!", kValidated},
    {"SystemId or Password Incorrect!!!", kWrong},
    {"SystemId and Password are correct!", kRight},
    {"External Function Request: REJECTED", kLocked},
    {"Receive Packet timeout, not ACK'ed!", kNoAck},
    {"Packet ACK'ed by Remote", kAcked},
    {"Receive Packet timeout!", kNoPacket},
    {"Handshake time out.", kNoEnq},
    {"Carrier lost.", kDropped},
    {"Error writing NETMAIL.SYS", kWriteError, true},
};

// The verdict: the first row whose marks are all there and whose `unless`
// marks are not; "failed" (validated but NETMAIL.SYS not written, or ended
// otherwise) when none is.
struct Verdict {
  unsigned marks;
  unsigned unless;
  const char* outcome;
};

constexpr Verdict kVerdicts[] = {
    {kValidated, kWriteError, "accepted"},  // code 0
    {kWrong, 0, "password"},                // code 1
    {kLocked, 0, "locked"},                 // code 3
    {kNoAck, 0, "no-ack"},                  // the node did not acknowledge the answer
    {kRight | kAcked, 0, "speed"},          // code 2: password right, not validated
    {kNoPacket, 0, "no-packet"},
    {kNoEnq, 0, "no-enq"},
    {kDropped, 0, "dropped"},
};

// The hub's verdict and return code on one answered call, from the lines
// AxleCall logged, and the node from its "SystemID:" line.
void Settle(HubCall& call) {
  unsigned marks = 0;
  for (const std::string& l : call.log_lines) {
    for (const MarkLine& m : kMarkLines) {
      if (m.within ? l.find(m.text) != std::string::npos : l == m.text) marks |= m.mark;
    }
    if (l.starts_with("SystemID: \"") && l.size() >= 12) call.node = l.substr(11, l.size() - 12);
  }
  if (marks & kWrong) {
    call.hub_code = 1;
  } else if (marks & kRight) {
    call.hub_code = (marks & kLocked) ? 3 : (marks & kValidated) ? 0 : (marks & kAcked) ? 2 : -1;
  }
  call.outcome = "failed";
  for (const Verdict& v : kVerdicts) {
    if ((marks & v.marks) == v.marks && (marks & v.unless) == 0) {
      call.outcome = v.outcome;
      break;
    }
  }
}

// A line socket's short name: its file name, or for the service's
// /run/quillpost/NAME/line the instance NAME.
std::string LineName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  std::string name = path.substr(slash + 1);
  if (name == "line" && slash > 0) {
    const size_t before = path.rfind('/', slash - 1);
    name = path.substr(before == std::string::npos ? 0 : before + 1, slash - (before + 1));
  }
  return name;
}

// "192.0.2.7:40512" -> "192.0.2.7", "[2001:db8::1]:40512" -> "2001:db8::1";
// a summary's portless "192.0.2.7" or "2001:db8:0:1::/64" stays as it is.
std::string PeerAddress(const std::string& peer) {
  if (!peer.empty() && peer[0] == '[') {
    const size_t close = peer.find(']');
    return close == std::string::npos ? peer : peer.substr(1, close - 1);
  }
  const size_t colon = peer.rfind(':');
  if (colon == std::string::npos || peer.find(':') != colon) return peer;
  return peer.substr(0, colon);
}

// What the call log knows of a call.
void TakeModemSide(const ModemCall& m, Call* call) {
  call->start = m.start;
  call->last = m.last;
  call->count = m.count;
  call->line = m.line;
  call->peer = PeerAddress(m.peer);
  call->ended_by = m.ended_by;
  call->seconds = m.seconds;
  call->bytes_in = static_cast<int64_t>(m.bytes_from_caller);
  call->bytes_out = static_cast<int64_t>(m.bytes_to_caller);
}

std::string Cut(const std::string& text, size_t width) {
  return text.size() <= width ? text : text.substr(0, width - 1) + "~";
}

}  // namespace

void ParseCallLog(const std::string& text, std::vector<ModemCall>* calls, int* skipped) {
  std::istringstream in(text);
  std::string line;
  FlatJson json;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    ModemCall call;
    std::optional<time_t> start;
    if (!json.Parse(line) || !(start = ParseRfc3339(json.Get("start"))) || !json.Has("outcome")) {
      ++*skipped;
      continue;
    }
    call.start = *start;
    call.peer = PrintableText(json.Get("peer"));
    call.line = PrintableText(json.Get("line"));
    call.outcome = PrintableText(json.Get("outcome"));
    call.ended_by = PrintableText(json.Get("ended_by"));
    call.seconds = std::strtod(json.Get("seconds").c_str(), nullptr);
    if (!(call.seconds >= 0 && call.seconds < 1e9)) call.seconds = 0;
    (void)ParseUnsigned(json.Get("bytes_from_caller"), &call.bytes_from_caller);
    (void)ParseUnsigned(json.Get("bytes_to_caller"), &call.bytes_to_caller);
    uint64_t count = 1;
    if (ParseUnsigned(json.Get("count"), &count) && count >= 1 &&
        count <= static_cast<uint64_t>(kMaxLineCount)) {
      call.count = static_cast<int64_t>(count);
    }
    const std::optional<time_t> last = ParseRfc3339(json.Get("last"));
    call.last = last && *last >= call.start ? *last : call.start;
    calls->push_back(std::move(call));
  }
}

void ParseHubLog(const std::string& text, std::vector<HubCall>* calls) {
  std::istringstream in(text);
  std::string raw;
  bool in_axlecall = false;
  bool want_title = false;
  time_t session_time = 0;
  HubCall current;
  bool open = false;  // `current` is a call being read
  auto finish = [&] {
    if (open) {
      Settle(current);
      calls->push_back(std::move(current));
    }
    current = HubCall();
    open = false;
  };
  while (std::getline(in, raw)) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    const std::string line = PrintableText(raw);
    if (line.size() == 78 && line.find_first_not_of('*') == std::string::npos) {
      finish();
      want_title = true;
      in_axlecall = false;
      continue;
    }
    if (want_title) {
      want_title = false;
      in_axlecall = line.starts_with("AxleCall");
      continue;
    }
    if (!in_axlecall) continue;
    int mo, d, y, h, mi, s;
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    const std::string body = line.substr(first);
    if (first >= 50 &&
        std::sscanf(body.c_str(), "[%2d-%2d-%2d %2d:%2d:%2d]", &mo, &d, &y, &h, &mi, &s) == 6) {
      if (auto t = LocalStamp(mo, d, y, h, mi, s)) session_time = *t;
      continue;
    }
    if (first != 5) continue;  // a title line
    if (std::sscanf(body.c_str(), "Phone answered: %2d:%2d:%2d %2d-%2d-%2d", &h, &mi, &s, &mo, &d,
                    &y) == 6) {
      finish();
      open = true;
      current.answered = LocalStamp(mo, d, y, h, mi, s).value_or(session_time);
    } else if (body == "Connected!") {
      finish();
      open = true;
      current.answered = session_time;
    }
    if (open) current.log_lines.push_back(body);
  }
  finish();
}

bool ReadCallLog(const std::string& path, std::vector<ModemCall>* calls, int* skipped) {
  bool ok = false;
  const std::string text = ReadAll(path, &ok);
  if (!ok) return false;
  ParseCallLog(text, calls, skipped);
  return true;
}

bool ReadHubLog(const std::string& path, std::vector<HubCall>* calls) {
  bool ok = false;
  const std::string text = ReadAll(path, &ok);
  if (!ok) return false;
  ParseHubLog(text, calls);
  return true;
}

std::vector<Call> JoinCalls(const std::vector<ModemCall>& modem,
                            const std::vector<std::vector<HubCall>>& hub_logs) {
  constexpr double kSlackSeconds = 2;
  std::vector<bool> joined(modem.size(), false);
  std::vector<Call> calls;
  for (const std::vector<HubCall>& log : hub_logs) {
    std::string log_line;  // the line this log's calls came in on so far
    for (const HubCall& hub : log) {
      int best = -1;
      for (size_t i = 0; i < modem.size(); ++i) {
        const ModemCall& m = modem[i];
        if (joined[i] || m.outcome != "answered" || m.count != 1) continue;
        const double from = static_cast<double>(m.start) - kSlackSeconds;
        const double to = static_cast<double>(m.start) + m.seconds + kSlackSeconds;
        const double at = static_cast<double>(hub.answered);
        if (at < from || at > to) continue;
        if (best < 0) {
          best = static_cast<int>(i);
          continue;
        }
        const ModemCall& b = modem[best];
        const bool same_line = !log_line.empty() && m.line == log_line;
        const bool best_same_line = !log_line.empty() && b.line == log_line;
        if (same_line != best_same_line ? same_line : m.start > b.start) best = static_cast<int>(i);
      }
      Call call;
      call.start = call.last = hub.answered;
      call.node = hub.node;
      call.outcome = hub.outcome;
      call.hub_code = hub.hub_code;
      call.log_lines = hub.log_lines;
      if (best >= 0) {
        const ModemCall& m = modem[best];
        joined[best] = true;
        log_line = m.line;
        TakeModemSide(m, &call);
      }
      calls.push_back(std::move(call));
    }
  }
  for (size_t i = 0; i < modem.size(); ++i) {
    if (joined[i]) continue;
    const ModemCall& m = modem[i];
    Call call;
    call.outcome = m.outcome;
    TakeModemSide(m, &call);
    calls.push_back(std::move(call));
  }
  std::stable_sort(calls.begin(), calls.end(),
                   [](const Call& a, const Call& b) { return a.start < b.start; });
  return calls;
}

std::vector<NodeSummary> SummarizeNodes(const std::vector<Call>& calls) {
  std::map<std::string, NodeSummary> by_node;
  for (const Call& c : calls) {
    if (c.node.empty()) continue;
    NodeSummary& s = by_node[c.node];
    s.node = c.node;
    ++s.calls;
    s.last_seen = std::max(s.last_seen, c.start);
    if (c.bytes_in > 0) s.bytes_in += static_cast<uint64_t>(c.bytes_in);
    if (c.bytes_out > 0) s.bytes_out += static_cast<uint64_t>(c.bytes_out);
    if (c.accepted()) {
      ++s.accepted;
      s.last_accepted = std::max(s.last_accepted, c.start);
      continue;
    }
    auto it = std::find_if(s.rejected.begin(), s.rejected.end(),
                           [&](const auto& r) { return r.first == c.outcome; });
    if (it == s.rejected.end())
      s.rejected.emplace_back(c.outcome, 1);
    else
      ++it->second;
  }
  std::vector<NodeSummary> out;
  for (auto& [node, s] : by_node) out.push_back(std::move(s));
  return out;
}

std::string LocalText(time_t t, const char* format) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[48];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::string Rfc3339Utc(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool ParseSince(const std::string& text, time_t now, time_t* since) {
  std::tm tm{};
  if (text == "today" || text == "yesterday") {
    localtime_r(&now, &tm);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    if (text == "yesterday") --tm.tm_mday;
    tm.tm_isdst = -1;
    *since = mktime(&tm);
    return true;
  }
  int y, mo, d, h = 0, mi = 0, s = 0;
  char sep = 0, extra = 0;
  const int n = std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%c", &y, &mo, &d, &sep, &h, &mi,
                            &s, &extra);
  const bool date_only = n == 3;
  const bool with_time = (n == 6 || n == 7) && (sep == ' ' || sep == 'T');
  if (!date_only && !with_time) return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
      s > 59) {
    return false;
  }
  tm = CalendarTime(y, mo, d, h, mi, s, -1);
  *since = mktime(&tm);
  return true;
}

int64_t Connections(const std::vector<Call>& calls) {
  int64_t n = 0;
  for (const Call& c : calls) n += c.count;
  return n;
}

std::string EndedByNote(const Call& call) {
  const std::string& by = call.ended_by;
  if (by.empty() || by == "caller" || by == "hub") return {};
  if (by == "no-program") return "rang a line no program had open";
  if (by == "idle-limit") return "hung up by the idle limit: no byte either way for too long";
  if (by == "call-limit") return "hung up by the call limit: the call lasted too long";
  if (by == "modem") {
    // The modem's usual ends: a caller turned away, the ring limit (unanswered).
    const bool usual = call.turned_away() || call.outcome == "unanswered" ||
                       call.outcome == "caller-left" || call.line.empty();
    return usual ? std::string() : "hung up by the modem as it shut down";
  }
  return "ended by " + by;
}

std::string CallsText(const std::vector<Call>& calls) {
  // TIME 11, LINE 6, PEER 15, NODE 8, OUTCOME 14, SECS 5, IN 7, OUT 7: 80.
  constexpr size_t kOutcomeWidth = 14;
  constexpr const char* kRow = "%-11s %-6s %-15s %-8s %-14s %5s %7s %7s\n";
  std::string out;
  char row[160];
  std::snprintf(row, sizeof row, kRow, "TIME", "LINE", "PEER", "NODE", "OUTCOME", "SECS", "IN",
                "OUT");
  out += row;
  auto number = [](int64_t v) { return v < 0 ? std::string("-") : std::to_string(v); };
  // A summary line shows how many connections it stands for: "busy x37".
  auto outcome = [](const Call& c) {
    if (c.count == 1) return Cut(c.outcome, kOutcomeWidth);
    const std::string times = " x" + std::to_string(c.count);
    if (c.outcome.size() + times.size() <= kOutcomeWidth) return c.outcome + times;
    return Cut(c.outcome, kOutcomeWidth - times.size()) + times;  // count: 10 digits at most
  };
  for (const Call& c : calls) {
    const std::string seconds =
        c.seconds < 0 ? "-" : std::to_string(static_cast<int64_t>(c.seconds + 0.5));
    std::snprintf(row, sizeof row, kRow, LocalText(c.start, "%m-%d %H:%M").c_str(),
                  Cut(c.line.empty() ? "-" : LineName(c.line), 6).c_str(),
                  Cut(c.peer.empty() ? "-" : c.peer, 15).c_str(),
                  Cut(c.node.empty() ? "-" : c.node, 8).c_str(), outcome(c).c_str(),
                  Cut(seconds, 5).c_str(), Cut(number(c.bytes_in), 7).c_str(),
                  Cut(number(c.bytes_out), 7).c_str());
    out += row;
    const std::string note = EndedByNote(c);
    if (!note.empty()) out += std::string(12, ' ') + Cut(note, 68) + "\n";
  }
  const std::vector<NodeSummary> nodes = SummarizeNodes(calls);
  int64_t modem_refused = 0, answered_elsewhere = 0;
  for (const Call& c : calls) {
    if (!c.node.empty()) continue;
    (c.turned_away() ? modem_refused : answered_elsewhere) += c.count;
  }
  const int64_t total = Connections(calls);
  std::snprintf(row, sizeof row,
                "\n%lld call%s from %zu node%s; %lld turned away by the modem, %lld other%s\n",
                static_cast<long long>(total), total == 1 ? "" : "s", nodes.size(),
                nodes.size() == 1 ? "" : "s", static_cast<long long>(modem_refused),
                static_cast<long long>(answered_elsewhere), answered_elsewhere == 1 ? "" : "s");
  out += row;
  if (nodes.empty()) return out;
  std::snprintf(row, sizeof row, "\n%-8s %5s %4s  %-38s %s\n", "NODE", "CALLS", "OK", "REJECTED",
                "LAST SEEN");
  out += row;
  for (const NodeSummary& s : nodes) {
    std::string rejected;
    for (const auto& [reason, count] : s.rejected) {
      rejected += (rejected.empty() ? "" : ", ") + reason + " " + std::to_string(count);
    }
    std::snprintf(row, sizeof row, "%-8s %5d %4d  %-38s %s\n", Cut(s.node, 8).c_str(), s.calls,
                  s.accepted, Cut(rejected.empty() ? "-" : rejected, 38).c_str(),
                  LocalText(s.last_seen, "%m-%d %H:%M").c_str());
    out += row;
  }
  return out;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string CallsJson(const std::vector<Call>& calls) {
  std::string out;
  auto text_or_null = [](const std::string& v) { return v.empty() ? "null" : JsonString(v); };
  for (const Call& c : calls) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", c.seconds);
    out += "{\"start\":" + JsonString(Rfc3339Utc(c.start)) + ",\"line\":" + text_or_null(c.line) +
           ",\"peer\":" + text_or_null(c.peer) + ",\"node\":" + text_or_null(c.node) +
           ",\"outcome\":" + JsonString(c.outcome) +
           ",\"hub_code\":" + (c.hub_code < 0 ? "null" : std::to_string(c.hub_code)) +
           ",\"seconds\":" + (c.seconds < 0 ? "null" : std::string(seconds)) +
           ",\"bytes_from_caller\":" + (c.bytes_in < 0 ? "null" : std::to_string(c.bytes_in)) +
           ",\"bytes_to_caller\":" + (c.bytes_out < 0 ? "null" : std::to_string(c.bytes_out)) +
           ",\"ended_by\":" + text_or_null(c.ended_by) + ",\"count\":" + std::to_string(c.count) +
           ",\"last\":" + JsonString(Rfc3339Utc(c.last)) + "}\n";
  }
  return out;
}

}  // namespace qp::sysop
