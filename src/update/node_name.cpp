/*
 * Checks an id against a fixed character set and the device names, and masks control characters
 * one for one, so shown text keeps its length.
 */
#include "update/node_name.h"

#include <array>
#include <cctype>

#include "common/text_util.h"

namespace qp {

bool IsPlainDosBaseName(std::string_view id) {
  if (id.empty() || id.size() > 8) return false;
  constexpr std::string_view kPunctuation = "_-$!#%&'()@^{}~";
  for (char c : id) {
    const unsigned char u = static_cast<unsigned char>(c);
    // The range test keeps bytes from 128 up out under any locale; the unsigned cast keeps
    // isalnum's argument valid.
    if (u < 128 && std::isalnum(u)) continue;
    if (kPunctuation.find(c) != std::string_view::npos) continue;
    return false;
  }
  static constexpr std::array<std::string_view, 11> kDevices = {
      "CON", "PRN", "AUX", "NUL", "COM1", "COM2", "COM3", "COM4", "LPT1", "LPT2", "LPT3"};
  const std::string upper = UpperCase(id);
  // Whole names are compared, so "con" is refused but "CON1" passes.
  for (std::string_view device : kDevices) {
    if (upper == device) return false;
  }
  return true;
}

std::string ShownText(std::string_view text) {
  std::string shown(text);
  for (char& c : shown) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) c = '.';
  }
  return shown;
}

}  // namespace qp
