#include "common/activity_log.h"

#include <string>

#include "common/program_frame.h"
#include "common/text_util.h"
#include "platform/dosfs.h"
#include "platform/platform.h"

namespace qp {
namespace {

constexpr size_t kLogOnlyWidth = 74;
constexpr size_t kClosingTitleWidth = 78;
constexpr std::string_view kDetailIndent = "     ";

struct LogState {
  bool disabled = false;
  bool no_screen = false;
  dosfs::File file;
};

LogState& State() {
  static LogState state;
  return state;
}

std::string LogFileName() {
  std::string value = UpperCase(CurrentPlatform().env.GetOr("LOGFILE"));
  return value.empty() ? std::string("NETMAIL.LOG") : value;
}

std::string TimeStamp() {
  LocalTime now = CurrentPlatform().clock->Now();
  return std::string(57, ' ') + "  [" + FormatDateMmDdYy(now) + " " + FormatTimeHhMmSs(now) + "]";
}

// Writes lines to the log and flushes; failures are ignored (the lines are
// lost, the program goes on).
void WriteLogLines(std::initializer_list<std::string_view> lines) {
  LogState& s = State();
  if (s.disabled || !s.file.is_open()) return;
  std::string text;
  for (auto line : lines) {
    text.append(line);
    text += "\r\n";
  }
  // A log that cannot be written must not end the program's work: the log
  // only records it.
  (void)s.file.Write(text);
  (void)s.file.Flush();
}

void WriteDetail(std::string_view text) {
  std::string line(kDetailIndent);
  line.append(text);
  WriteLogLines({line});
}

Screen& TheScreen() { return *CurrentPlatform().screen; }

}  // namespace

void OpenLog(std::string_view title) {
  LogState& s = State();
  // A log still open from an earlier run is closed as it stands.
  if (s.file.is_open()) (void)s.file.Close();
  s.disabled = SwitchOn("/DISABLELOG");
  s.no_screen = SwitchOn("/NOSCREEN");
  if (s.disabled) return;
  auto file = dosfs::File::OpenAppend(LogFileName());
  if (!file.ok()) return;
  s.file = std::move(file.value());
  WriteLogLines({std::string(78, '*'), title, TimeStamp()});
}

void LogLine(std::string_view text) {
  WriteDetail(text);
  if (State().no_screen) {
    TheScreen().Write(".");
  } else {
    TheScreen().WriteLine(text);
  }
}

void LogOnly(std::string_view text) { WriteDetail(text.substr(0, kLogOnlyWidth)); }

void LogAlwaysShow(std::string_view text) {
  WriteDetail(text);
  TheScreen().WriteLine(text);
}

void CloseLog(std::string_view title) {
  LogState& s = State();
  if (!s.file.is_open()) return;
  WriteLogLines({TimeStamp(), title.substr(0, kClosingTitleWidth)});
  // The closing lines were written (or are lost) above: nothing more to do.
  (void)s.file.Close();
}

bool LogDisabled() { return State().disabled; }
bool NoScreen() { return State().no_screen; }

}  // namespace qp
