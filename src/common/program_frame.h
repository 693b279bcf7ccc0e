// The program frame every program starts with: the run-time error handler
// that reports unhandled failures on the screen and in ERROR.ERR, command-line
// switch lookup, the four-line screen header, and the error texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qp {

struct Platform;

// Installs ErrorHandler's termination handler and makes FrameIdle the idle
// hook of the current platform. Call first in every program.
void InstallErrorHandler();

// What every wait of the program does first: shows what was drawn (the
// operator sees it while the program waits), and ends the program with 255
// when an interrupt signal (Ctrl-C) is pending.
void FrameIdle(Platform& platform);

// The first parameter (1..n) that begins with `sw` (letters compared in upper
// case), as that whole parameter in upper case; "" when none does.
std::string FindSwitch(std::string_view sw);
// True when FindSwitch(sw) is exactly sw (sw given in upper case).
bool SwitchOn(std::string_view sw);

// Clears the screen, draws the header (title, second title line, rule, date
// line), restricts output to rows 6..24 and sets the shared open mode.
void ShowBanner(std::string_view title);
// The second title line of every program's header.
inline constexpr std::string_view kSecondTitleLine = "Quillpost Mail Network Software";

// "<class> ERROR: <text or number>", such as "DOS ERROR: File not found".
std::string DescribeError(int code);
// Shows a line on the running program's screen.
void ShowLine(std::string_view line);
// Shows a message line on the screen, preceded by two BEL characters (the
// first line of every failure message).
void ShowAlert(std::string_view line);

// Four upper-case hexadecimal digits ("001A").
std::string HexWord(uint16_t value);

}  // namespace qp
