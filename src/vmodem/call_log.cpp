/*
 * Appends call records to a file, one JSON object per line. Write formats the record through
 * CallRecordJson and does nothing while no file is open, which is how an empty path turns the log
 * off. Open remembers the path so that Reopen can close the file and open the same name again, for
 * instance after the log was renamed.
 */
#include "vmodem/call_log.h"

#include <ctime>

namespace qp::vmodem {

namespace {

const char* OutcomeName(CallOutcome outcome) {
  switch (outcome) {
    case CallOutcome::kAnswered:
      return "answered";
    case CallOutcome::kUnanswered:
      return "unanswered";
    case CallOutcome::kCallerLeft:
      return "caller-left";
    case CallOutcome::kBusy:
      return "busy";
    case CallOutcome::kLimited:
      return "limited";
    case CallOutcome::kRefused:
      return "refused";
  }
  return "?";
}

void AppendJsonString(std::string& out, const std::string& text) {
  out += '"';
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

const char* EndedByName(EndedBy by) {
  switch (by) {
    case EndedBy::kCaller:
      return "caller";
    case EndedBy::kHub:
      return "hub";
    case EndedBy::kModem:
      return "modem";
    case EndedBy::kNoProgram:
      return "no-program";
    case EndedBy::kIdleLimit:
      return "idle-limit";
    case EndedBy::kCallLimit:
      return "call-limit";
  }
  return "?";
}

std::string Rfc3339(ModemClock::WallTime time, bool with_millis) {
  const auto since_epoch = time.time_since_epoch();
  // Floor, not truncation, keeps the milliseconds from going negative before 1970: -0.25 s gives
  // second -1 and 750 ms, shown as 23:59:59.750.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (with_millis) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - secs);
    std::snprintf(buf, sizeof(buf), ".%03d", static_cast<int>(ms.count()));
    out += buf;
  }
  return out + "Z";
}

std::string CallRecordJson(const CallRecord& record) {
  std::string out = "{\"start\":";
  AppendJsonString(out, Rfc3339(record.start));
  out += ",\"peer\":";
  AppendJsonString(out, record.peer);
  out += ",\"line\":";
  if (record.line.empty()) {
    out += "null";
  } else {
    AppendJsonString(out, record.line);
  }
  out += ",\"outcome\":\"";
  out += OutcomeName(record.outcome);
  char seconds[32];
  std::snprintf(seconds, sizeof(seconds), "%.3f", record.seconds < 0 ? 0.0 : record.seconds);
  out += "\",\"seconds\":";
  out += seconds;
  out += ",\"bytes_from_caller\":" + std::to_string(record.bytes_from_caller);
  out += ",\"bytes_to_caller\":" + std::to_string(record.bytes_to_caller);
  out += ",\"ended_by\":\"";
  out += EndedByName(record.ended_by);
  out += '"';
  // A count of zero leaves out both members, so a reader must treat "count" and "last" as
  // optional.
  if (record.count > 0) {
    out += ",\"count\":" + std::to_string(record.count) + ",\"last\":";
    AppendJsonString(out, Rfc3339(record.last));
  }
  out += '}';
  return out;
}

CallLog::~CallLog() {
  if (file_) std::fclose(file_);
}

bool CallLog::Open(const std::string& path) {
  path_ = path;
  if (path_.empty()) return true;
  // Mode "a" keeps earlier records and "e" closes the descriptor on exec, so a started program
  // does not inherit it.
  file_ = std::fopen(path_.c_str(), "ae");
  return file_ != nullptr;
}

bool CallLog::Reopen() {
  if (path_.empty()) return true;
  if (file_) std::fclose(file_);
  // Replaces the closed pointer even on failure: a null file_ makes Write a no-op and keeps the
  // destructor from closing twice, and a later Reopen can try again.
  file_ = std::fopen(path_.c_str(), "ae");
  return file_ != nullptr;
}

void CallLog::Write(const CallRecord& record) {
  if (!file_) return;
  const std::string line = CallRecordJson(record) + "\n";
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

}  // namespace qp::vmodem
