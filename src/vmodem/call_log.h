// The call log (--call-log FILE): one JSON object per line for every TCP
// connection the modem took or made, written when the connection ends:
//   {"start":"2027-01-01T10:00:00Z","peer":"192.0.2.7:40512","line":"/run/qp/line1",
//    "outcome":"answered","seconds":12.5,"bytes_from_caller":1031,
//    "bytes_to_caller":20488,"ended_by":"caller"}
// "line" is null for a caller who rang no line. "ended_by" is "caller",
// "hub" (the program on the line hung up), "modem" (ring limit, shutdown,
// a turned-away caller), "no-program" (rang a line no program had open for
// the unattended ring limit), "idle-limit" or "call-limit".
// Callers turned away (busy, limited, refused) and callers gone before the
// answer (unanswered, caller-left) are summed per address and outcome: the first of an interval is
// written as it comes, the rest as one line at the interval's end, whose "peer" is the address (no
// port), with "count" (connections summed) and "last" (start of the last one) added:
//   {"start":"...","peer":"192.0.2.7","line":null,"outcome":"busy","seconds":0.000,
//    "bytes_from_caller":0,"bytes_to_caller":342,"ended_by":"modem","count":57,
//    "last":"2027-01-01T10:00:59Z"}
// The file is opened for appending and reopened on request (SIGHUP, after
// log rotation).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "vmodem/modem_clock.h"

namespace qp::vmodem {

enum class CallOutcome { kAnswered, kUnanswered, kCallerLeft, kBusy, kLimited, kRefused };
enum class EndedBy { kCaller, kHub, kModem, kNoProgram, kIdleLimit, kCallLimit };
const char* EndedByName(EndedBy by);

struct CallRecord {
  ModemClock::WallTime start;
  std::string peer;  // "192.0.2.7:40512", "[2001:db8::1]:40512"
  std::string line;  // empty: no line
  CallOutcome outcome = CallOutcome::kAnswered;
  double seconds = 0;
  uint64_t bytes_from_caller = 0;
  uint64_t bytes_to_caller = 0;
  EndedBy ended_by = EndedBy::kModem;
  std::string address_key;    // what the limits count the caller under (not written)
  uint64_t count = 0;         // a summary of turned-away connections: how many
  ModemClock::WallTime last;  // and when the last of them came
};

// "2027-01-01T10:00:00Z"; with_millis adds ".123" before the Z.
std::string Rfc3339(ModemClock::WallTime time, bool with_millis = false);
// One JSON line, without the trailing newline.
std::string CallRecordJson(const CallRecord& record);

class CallLog final {
 public:
  CallLog() = default;
  ~CallLog();
  CallLog(const CallLog&) = delete;
  CallLog& operator=(const CallLog&) = delete;

  // Opens (creating, appending) path; false with errno set. An empty path
  // makes Write do nothing.
  bool Open(const std::string& path);
  // Closes and opens the same path again; the old file stays intact.
  bool Reopen();
  bool enabled() const { return !path_.empty(); }
  void Write(const CallRecord& record);

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
};

}  // namespace qp::vmodem
