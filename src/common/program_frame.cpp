#include "common/program_frame.h"

#include <array>
#include <cstdio>

#include "common/text_util.h"
#include "platform/dosfs.h"
#include "platform/platform.h"
#include "platform/runtime.h"

namespace qp {
namespace {

constexpr std::string_view kErrorFileName = "ERROR.ERR";

struct ErrorText {
  int code;
  std::string_view text;
};

constexpr std::array<ErrorText, 39> kErrorTexts = {{
    {2, "File not found"},
    {3, "Path not found"},
    {4, "Too many open files"},
    {5, "File access denied"},
    {6, "Bad file handle"},
    {12, "Bad file access code"},
    {15, "Bad drive number"},
    {16, "Can't remove current dir"},
    {17, "Can't rename across drives"},
    {100, "Disk read error"},
    {101, "Disk write error"},
    {102, "File not assigned"},
    {103, "File not open"},
    {104, "File not open for input"},
    {105, "File not open for output"},
    {106, "Bad numeric format"},
    {150, "Disk is write-protected"},
    {151, "Unknown diskette unit"},
    {152, "Drive not ready"},
    {153, "Unknown command"},
    {154, "CRC error in data"},
    {155, "Bad drive request structure length"},
    {156, "Disk seek error"},
    {157, "Unknown diskette type"},
    {158, "Sector not found"},
    {159, "Printer out of paper"},
    {160, "Device write fault"},
    {161, "Device read fault"},
    {162, "Hardware failure"},
    {200, "Division by zero"},
    {201, "Range check"},
    {202, "Stack overflow"},
    {203, "Heap overflow"},
    {204, "Bad pointer operation"},
    {205, "Floating point overflow"},
    {206, "Floating point underflow"},
    {207, "Bad floating point operation"},
    {208, "Overlay manager not installed"},
    {209, "Overlay file read error"},
}};

std::string_view ErrorClass(int code) {
  if (code >= 1 && code <= 99) return "DOS";
  if (code >= 100 && code <= 149) return "I/O";
  if (code >= 150 && code <= 199) return "CRITICAL";
  if (code >= 200 && code <= 249) return "FATAL";
  return "UNKNOWN";
}

// The three lines of a failure report: program and time, code and location,
// description.
std::array<std::string, 3> ReportLines(const ExitState& state) {
  Platform& p = CurrentPlatform();
  LocalTime now = p.clock->Now();
  char code_field[16];
  std::snprintf(code_field, sizeof code_field, "%3d", state.exit_code);
  return {
      p.args.program_path + " " + FormatDateMmDdYy(now) + " " + FormatTimeHhMmSs(now),
      std::string("Runtime error ") + code_field + " at location " +
          HexWord(state.failure_segment) + ":" + HexWord(state.failure_offset),
      DescribeError(state.exit_code),
  };
}

// Appends the report to ERROR.ERR. When the file cannot be opened or written
// the report is only shown; the exit code stays the error code.
void AppendErrorFile(const std::array<std::string, 3>& lines) {
  auto file = dosfs::File::OpenAppend(kErrorFileName);
  if (!file.ok()) return;
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  text += "\r\n";
  // The report is shown on the screen too: a file that cannot take it
  // must not turn the report into another failure.
  (void)file->Write(text);
  (void)file->Close();
}

void ErrorHandler(ExitState& state) {
  // Handlers installed before this one run after it: the runtime calls them
  // newest first, so nothing needs re-installing here.
  Screen* screen = CurrentPlatform().screen;
  if (screen != nullptr) screen->set_cursor_shape(CursorShape::kNormal);
  if (!state.has_failure_location) return;

  auto lines = ReportLines(state);
  // The file first: a screen that cannot be written (the very failure being
  // reported, at times) must not cost the report on disk.
  AppendErrorFile(lines);
  if (screen != nullptr) {
    screen->set_text_attr(static_cast<uint8_t>(screen->text_attr() | 0x08));
    screen->WriteLine();
    screen->WriteLine("\a\a");
    for (const auto& line : lines) screen->WriteLine(line);
    screen->set_text_attr(static_cast<uint8_t>(screen->text_attr() & ~0x88));
  }
  state.has_failure_location = false;
}

}  // namespace

void InstallErrorHandler() {
  AddTerminationHandler(ErrorHandler);
  if (Platform* p = CurrentPlatformIfAny()) {
    p->idle_hook = [p] { FrameIdle(*p); };
  }
}

void FrameIdle(Platform& platform) {
  CheckInterrupt();
  if (platform.screen != nullptr) platform.screen->Flush();
}

std::string FindSwitch(std::string_view sw) {
  const std::string wanted = UpperCase(sw);
  for (const auto& param : CurrentPlatform().args.params) {
    std::string upper = UpperCase(param);
    if (upper.compare(0, wanted.size(), wanted) == 0) return upper;
  }
  return {};
}

bool SwitchOn(std::string_view sw) { return FindSwitch(sw) == UpperCase(sw); }

void ShowBanner(std::string_view title) {
  Platform& p = CurrentPlatform();
  Screen& screen = *p.screen;
  screen.ClearScreen();
  screen.FillRow(1, ' ', 0x31);
  screen.FillRow(2, ' ', 0x31);
  screen.WriteAt(1, 1, title, 0x31);
  screen.WriteAt(2, 1, kSecondTitleLine, 0x31);
  screen.FillRow(3, 196, 0x3F);
  screen.FillRow(4, ' ', 0x7F);
  screen.WriteAt(4, 1, Center(FormatBannerDate(p.clock->Now()), Screen::kCols), 0x70);
  screen.SetWindow(6, 1, 24, Screen::kCols);
  screen.GotoXY(1, 1);
  // The shared open mode (read/write, deny none) is how dosfs opens every
  // existing file, so there is nothing to switch here.
}

std::string DescribeError(int code) {
  std::string out(ErrorClass(code));
  out += " ERROR: ";
  for (const auto& e : kErrorTexts) {
    if (e.code == code) return out.append(e.text);
  }
  return out + std::to_string(code);
}

void ShowLine(std::string_view line) { CurrentPlatform().screen->WriteLine(line); }

void ShowAlert(std::string_view line) {
  std::string text = "\a\a";
  text.append(line);
  ShowLine(text);
}

std::string HexWord(uint16_t value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(value));
  return buf;
}

}  // namespace qp
