// The call log (--call-log FILE): one JSON object per line for every TCP
// connection the modem took or made, written when the connection ends:
//   {"start":"2027-01-01T10:00:00Z","peer":"192.0.2.7:40512","line":"/run/qp/line1",
//    "outcome":"answered","seconds":12.5,"bytes_from_caller":1031,
//    "bytes_to_caller":20488,"ended_by":"caller"}
// "line" is null for a caller who rang no line. The file is opened for
// appending and reopened on request (SIGHUP, after log rotation).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "vmodem/modem_clock.h"

namespace qp::vmodem {

enum class CallOutcome { kAnswered, kUnanswered, kCallerLeft, kBusy, kLimited, kRefused };
enum class EndedBy { kCaller, kHub, kModem };

struct CallRecord {
  ModemClock::WallTime start;
  std::string peer;  // "192.0.2.7:40512", "[2001:db8::1]:40512"
  std::string line;  // empty: no line
  CallOutcome outcome = CallOutcome::kAnswered;
  double seconds = 0;
  uint64_t bytes_from_caller = 0;
  uint64_t bytes_to_caller = 0;
  EndedBy ended_by = EndedBy::kModem;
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
  void Write(const CallRecord& record);

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
};

}  // namespace qp::vmodem
