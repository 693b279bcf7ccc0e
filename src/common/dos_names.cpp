/*
 * Decides whether an id may serve as the base of a DOS file name, builds the name from an accepted
 * id, and replaces control characters in text meant for display.
 */
#include "common/dos_names.h"

#include <array>

#include "platform/coding.h"
#include "platform/dosfs.h"

namespace qp {

bool IsPlainDosBaseName(std::string_view id) {
  if (id.empty() || id.size() > 8) return false;
  // ASCII only: the code page letters a DOS name may hold are no node id.
  for (char c : id) {
    if (static_cast<unsigned char>(c) >= 128 || !dosfs::IsDosNameCharacter(c)) return false;
  }
  static constexpr std::array<std::string_view, 11> kDevices = {
      "CON", "PRN", "AUX", "NUL", "COM1", "COM2", "COM3", "COM4", "LPT1", "LPT2", "LPT3"};
  // Compared in capitals because DOS takes "con" for the device CON as well.
  const std::string upper = UpperCase(id);
  for (std::string_view device : kDevices) {
    if (upper == device) return false;
  }
  return true;
}

std::optional<std::string> NodeFileName(std::string_view id, std::string_view ext) {
  if (!IsPlainDosBaseName(id)) return std::nullopt;
  std::string name(id);
  name += '.';
  name += ext;
  return UpperCase(name);
}

std::string PrintableText(std::string_view text, NulShown nul) {
  std::string shown(text);
  for (char& c : shown) {
    const auto u = static_cast<unsigned char>(c);
    if (u == 0 && nul == NulShown::kAsBlank) {
      // With any other NulShown value a NUL falls through to the next test and becomes a dot.
      // Bytes from 128 up pass unchanged.
      c = ' ';
    } else if (u < 32 || u == 127) {
      c = '.';
    }
  }
  return shown;
}

}  // namespace qp
