// Numbers of the message files: 4-byte single-precision floats in the
// Microsoft Binary Format (MBF), bytes 0 to 3 as stored:
//
//  Byte  Content
//   0    fraction, least significant 8 bits
//   1    fraction, middle 8 bits
//   2    bit 7: sign (1 = negative); bits 0-6: fraction, most significant
//   3    exponent; 0 means zero whatever the other bytes hold
//
// value = (-1)^sign * 2^(exponent - 129) * (1 + fraction / 2^23)
#pragma once

#include <array>
#include <cstdint>

namespace qp {

using MbfBytes = std::array<uint8_t, 4>;

// The value truncated toward zero; a value below -2147483646 or above
// 2147483647 gives 0.
int32_t MbfToInt(const uint8_t* bytes);
inline int32_t MbfToInt(const MbfBytes& bytes) { return MbfToInt(bytes.data()); }

// The MBF bytes of a whole number (0 as four zero bytes). Numbers beyond 2^24
// are rounded to the nearest value MBF holds.
MbfBytes IntToMbf(int32_t value);

}  // namespace qp
