/*
 * Converts 32-bit integers to and from MBF singles, working on the bytes as stored. Decoding
 * rebuilds the hidden top bit and scales in a double; encoding finds the highest set bit, shifts
 * the number to 24 bits and drops that bit again. For example, 10 becomes the bytes 00 00 20 84
 * hex and decodes back to 10.
 */
#include "msgbase/mbf.h"

#include <cmath>

namespace qp {

int32_t MbfToInt(const uint8_t* bytes) {
  const int exponent = bytes[3];
  if (exponent == 0) return 0;
  const bool negative = (bytes[2] & 0x80) != 0;
  const uint32_t fraction = (static_cast<uint32_t>(bytes[2] & 0x7F) << 16) |
                            (static_cast<uint32_t>(bytes[1]) << 8) | bytes[0];
  // 24 significant bits and an exponent of -128..126: exact in a double.
  double value = std::ldexp(static_cast<double>(fraction | 0x800000u), exponent - 129 - 23);
  if (negative) value = -value;
  // Checked before the cast, because converting an out-of-range double to int32_t is undefined.
  if (value < -2147483646.0 || value > 2147483647.0) return 0;
  return static_cast<int32_t>(std::trunc(value));
}

MbfBytes IntToMbf(int32_t value) {
  if (value == 0) return {0, 0, 0, 0};
  const bool negative = value < 0;
  // Widened before negating: -2147483648 has no positive int32_t counterpart.
  uint64_t magnitude = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
  int top_bit = 63;
  while ((magnitude >> top_bit) == 0) --top_bit;
  // Mantissa with its hidden bit at bit 23, rounded half to even beyond 2^24.
  uint64_t mantissa;
  if (top_bit <= 23) {
    mantissa = magnitude << (23 - top_bit);
  } else {
    const int shift = top_bit - 23;
    mantissa = magnitude >> shift;
    const uint64_t rest = magnitude & ((uint64_t{1} << shift) - 1);
    const uint64_t half = uint64_t{1} << (shift - 1);
    // A tie goes to the even mantissa: 16777217 is stored as 16777216, 16777219 as 16777220.
    if (rest > half || (rest == half && (mantissa & 1) != 0)) ++mantissa;
    if (mantissa == (uint64_t{1} << 24)) {
      mantissa >>= 1;
      ++top_bit;
    }
  }
  const uint32_t fraction = static_cast<uint32_t>(mantissa) & 0x7FFFFF;
  return {static_cast<uint8_t>(fraction), static_cast<uint8_t>(fraction >> 8),
          static_cast<uint8_t>(((fraction >> 16) & 0x7F) | (negative ? 0x80 : 0)),
          static_cast<uint8_t>(top_bit + 129)};
}

}  // namespace qp
