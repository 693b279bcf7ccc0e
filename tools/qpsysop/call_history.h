// The hub's calls from its two records: qpmodem's call log (one JSON line per
// TCP connection: when, which line, the peer, the modem's outcome, seconds and
// bytes) and AxleCall's activity log NETMAIL.LOG (which node the hub
// identified and what it answered). Neither names what the other knows, so a
// call is put together here:
//
//   An AxleCall session of NETMAIL.LOG holds one block per answered call,
//   from "Phone answered: HH:MM:SS MM-DD-YY" (or "Connected!" under /CD) to
//   the next one or the session's end. Its node is the "SystemID:" line, its
//   outcome the hub's verdict lines. The block joins the call-log entry that
//   was answered on a line, whose time span (start to start + seconds, two
//   seconds' slack either way) holds the block's answer time; of several, the
//   one whose line the same log joined before, then the latest start. Times
//   in NETMAIL.LOG are the host's local time, the call log's are UTC.
//
// Entries of either log that join nothing are calls of their own: a caller
// the modem turned away (busy, limited, refused), or a call on a serial
// modem that has no call log.
//
// The modem sums a flood: after the first connection from an address in a
// minute, the rest turned away (or gone before the answer) are one line with
// "count" (how many) and "last" (when the last came), whose peer is the
// address without a port ("192.0.2.7", "2001:db8:0:1::/64"). Such a line is
// one Call standing for `count` connections; every total here counts
// connections, not lines.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace qp::sysop {

// One line of the call log.
struct ModemCall {
  time_t start = 0;
  std::string peer;      // "192.0.2.7:40512"
  std::string line;      // "" for a caller who rang no line
  std::string outcome;   // answered, unanswered, caller_left, busy, limited, refused
  std::string ended_by;  // caller, hub, modem, no-program, idle-limit, call-limit
  double seconds = 0;
  uint64_t bytes_from_caller = 0;
  uint64_t bytes_to_caller = 0;
  int64_t count = 1;  // connections this line stands for: 1 unless a summary
  time_t last = 0;    // start of the last of them (== start unless a summary)
};

// The most connections one call-log line may stand for; a "count" beyond it
// (or not a number) is read as 1.
inline constexpr int64_t kMaxLineCount = 1'000'000'000;

// One answered call in an AxleCall session of NETMAIL.LOG.
struct HubCall {
  time_t answered = 0;
  std::string node;     // the SystemID the caller sent, shown printable
  std::string outcome;  // see HubOutcome in call_history.cpp
  int hub_code = -1;    // the return code the hub answered (0..3), -1 when none
  std::vector<std::string> log_lines;
};

// A call as the sysop sees it.
struct Call {
  time_t start = 0;
  std::string line;  // the line socket's path, "" when unknown
  std::string peer;  // address without the port, "" when unknown
  std::string node;
  std::string outcome;
  int hub_code = -1;
  double seconds = -1;     // -1: unknown (no call log)
  int64_t bytes_in = -1;   // from the caller; -1 unknown
  int64_t bytes_out = -1;  // to the caller
  std::string ended_by;    // the call log's "ended_by", "" when unknown
  int64_t count = 1;       // connections: more than 1 for the modem's summary lines
  time_t last = 0;         // start of the last of them
  std::vector<std::string> log_lines;
  bool accepted() const { return outcome == "accepted"; }
  // Turned away by qpmodem's limits or allow list before ringing.
  bool refused_by_modem() const { return outcome == "limited" || outcome == "refused"; }
  // Busy, limited or refused: the modem sent the caller away without ringing.
  bool turned_away() const { return refused_by_modem() || outcome == "busy"; }
};

// The connections the calls stand for (a summary line counts `count`).
int64_t Connections(const std::vector<Call>& calls);
// How a call ended, in a sysop's words, where the modem's rules ended it in a
// way its outcome does not tell ("the idle limit: no byte either way for too
// long"); "" for the usual ends (the caller, the hub, a turned-away caller).
std::string EndedByNote(const Call& call);

struct ReadProblem {
  std::string file;
  std::string text;
};

// Appends the call log's entries; lines that are not call records are
// counted in *skipped. False when the file cannot be read (errno).
bool ReadCallLog(const std::string& path, std::vector<ModemCall>* calls, int* skipped);
// Appends NETMAIL.LOG's answered calls. False when the file cannot be read.
bool ReadHubLog(const std::string& path, std::vector<HubCall>* calls);
// The same from text (tests).
void ParseCallLog(const std::string& text, std::vector<ModemCall>* calls, int* skipped);
void ParseHubLog(const std::string& text, std::vector<HubCall>* calls);

// Joins the two (rules above); `hub_logs[i]` are the calls of the i-th log.
// Sorted by start.
std::vector<Call> JoinCalls(const std::vector<ModemCall>& modem,
                            const std::vector<std::vector<HubCall>>& hub_logs);

struct NodeSummary {
  std::string node;
  int calls = 0;
  int accepted = 0;
  std::vector<std::pair<std::string, int>> rejected;  // reason, count
  time_t last_seen = 0;
  time_t last_accepted = 0;
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
};

// One entry per node that called, by node id.
std::vector<NodeSummary> SummarizeNodes(const std::vector<Call>& calls);

// "2027-01-03T10:48:33Z".
std::string Rfc3339Utc(time_t t);
// t in local time as strftime writes it with `format` (at most 47 characters).
std::string LocalText(time_t t, const char* format);
// Parses "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS]" (also with "T"), "today" or
// "yesterday" as local time; false when it is none of them.
bool ParseSince(const std::string& text, time_t now, time_t* since);

// The plain table of calls and the per-node summary, 80 columns at most.
std::string CallsText(const std::vector<Call>& calls);
// One JSON object per call and line; a summary line keeps its count and last.
std::string CallsJson(const std::vector<Call>& calls);
// Text as a JSON string literal.
std::string JsonString(const std::string& text);

}  // namespace qp::sysop
