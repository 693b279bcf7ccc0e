// Byte and letter coding every layer shares: the little-endian integers of
// the DOS file formats (2-byte integer, 4-byte longint; a word reads as the
// integer cast to uint16_t) and the letter case DOS compares names in (ASCII
// letters only; bytes above 127 stay as they are).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qp {

inline int32_t GetLe32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                              uint32_t{p[3]} << 24);
}
inline void PutLe32(uint8_t* p, int32_t v) {
  auto u = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
  p[2] = static_cast<uint8_t>(u >> 16);
  p[3] = static_cast<uint8_t>(u >> 24);
}
inline int16_t GetLe16(const uint8_t* p) {
  return static_cast<int16_t>(uint16_t{p[0]} | static_cast<uint16_t>(uint16_t{p[1]} << 8));
}
inline void PutLe16(uint8_t* p, int16_t v) {
  auto u = static_cast<uint16_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
}

// ASCII letters in upper case, whatever the host's locale: DOS names, Hayes
// commands and protocol words compare this way. Bytes above 127 stay as
// they are.
constexpr char UpperCase(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
inline std::string UpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = UpperCase(c);
  return out;
}

}  // namespace qp
