// The node id that becomes a file name (NETMAIL.SYS's Connect Id): only a
// plain DOS base name is taken, never a path, an extension or a device.
#pragma once

#include <string_view>

namespace qp {

// True for 1 to 8 characters out of letters, digits and
// _ - $ ! # % & ' ( ) @ ^ { } ~, other than the device names CON, PRN, AUX,
// NUL, COM1-COM4 and LPT1-LPT3 (in any letter case).
bool IsPlainDosBaseName(std::string_view id);

}  // namespace qp
