// The activity log (NETMAIL.LOG, or LOGFILE in upper case): a heading entry,
// detail lines indented by five blanks, a closing entry; /DISABLELOG stops
// logging and /NOSCREEN reduces screen output to one dot per line. Failures
// of the log file are ignored.
#pragma once

#include <string_view>

namespace qp {

// What stands for a password on the screen and in the log.
inline constexpr std::string_view kPasswordMask = "********";

void OpenLog(std::string_view title);
void LogLine(std::string_view text);        // log + screen (or "." under /NOSCREEN)
void LogOnly(std::string_view text);        // log only, first 74 characters
void LogAlwaysShow(std::string_view text);  // log + screen, even under /NOSCREEN
void CloseLog(std::string_view title);      // nothing when already closed
bool LogDisabled();
bool NoScreen();

}  // namespace qp
