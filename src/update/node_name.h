// Names from outside that Update turns into file names or shows: the node id
// of NETMAIL.SYS's Connect Id must be a plain DOS base name (never a path, an
// extension or a device); conference names and paths from the list are shown
// with their control characters made harmless.
#pragma once

#include <string_view>

namespace qp {

// True for 1 to 8 characters out of letters, digits and
// _ - $ ! # % & ' ( ) @ ^ { } ~, other than the device names CON, PRN, AUX,
// NUL, COM1-COM4 and LPT1-LPT3 (in any letter case).
bool IsPlainDosBaseName(std::string_view id);

// The text with control characters (codes 0 to 31 and 127) shown as ".", so
// that bytes of a list or a directory cannot move the cursor or send escape
// sequences to a terminal.
std::string ShownText(std::string_view text);

}  // namespace qp
