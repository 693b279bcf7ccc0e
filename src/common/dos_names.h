// Names and text that come from outside (a node's id from the line, the
// Connect Id of NETMAIL.SYS, conference lists, file fields): one rule for a
// node id that becomes a file name, and one for text that reaches the
// screen, so that no byte from outside can name a path or a device, or act
// on a terminal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qp {

// True for 1 to 8 characters out of letters, digits and
// _ - $ ! # % & ' ( ) @ ^ { } ~, other than the device names CON, PRN, AUX,
// NUL, COM1-COM4 and LPT1-LPT3 (in any letter case).
bool IsPlainDosBaseName(std::string_view id);

// "<ID>.<EXT>" in upper case, such as "NODE1.NOD"; nothing when the id is not
// a plain DOS base name (never a path, an extension or a device).
std::optional<std::string> NodeFileName(std::string_view id, std::string_view ext);

// How PrintableText shows code 0: as "." like the other control characters,
// or as a blank, as the PC showed a NUL in a fixed-width field.
enum class NulShown { kAsDot, kAsBlank };

// The text with control characters (codes 1 to 31 and 127, and code 0 as
// `nul` says) shown as ".".
std::string PrintableText(std::string_view text, NulShown nul = NulShown::kAsDot);

}  // namespace qp
