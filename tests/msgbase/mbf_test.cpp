/*
 * Checks the conversion between 32-bit integers and four-byte MBF numbers in both directions, by
 * fixed byte patterns and by round trips. Decoding truncates toward zero and gives 0 for values
 * out of range, while encoding rounds to 24 bits.
 */
#include "msgbase/mbf.h"

#include <gtest/gtest.h>

namespace qp {
namespace {

struct MbfCase {
  MbfBytes bytes;
  int32_t value;
  const char* what;
};

// The last byte is the exponent, biased by 128; the top bit of the third is the sign and stands in
// for a fraction bit that is always 1. For 80, 0x20 becomes 0xA0, or 0.625, and 0x87 gives 2^7:
// 0.625 * 128 = 80.
const MbfCase kDecodeCases[] = {
    {{0x00, 0x00, 0x00, 0x00}, 0, "zero"},
    {{0xFF, 0xFF, 0xFF, 0x00}, 0, "exponent 0 is zero whatever the fraction"},
    {{0x00, 0x00, 0x00, 0x81}, 1, "one"},
    {{0x00, 0x00, 0x20, 0x87}, 80, "eighty"},
    {{0x00, 0x40, 0x1C, 0x8E}, 10000, "ten thousand"},
    {{0x00, 0x00, 0xA0, 0x87}, -80, "minus eighty"},
    {{0x00, 0x00, 0x20, 0x82}, 2, "2.5 truncates to 2"},
    {{0x00, 0x00, 0xA0, 0x82}, -2, "-2.5 truncates toward zero"},
    {{0x00, 0x00, 0x00, 0x80}, 0, "0.5"},
    {{0x00, 0x00, 0x80, 0x80}, 0, "-0.5"},
    {{0x00, 0x00, 0x00, 0x01}, 0, "tiny"},
    {{0x00, 0x00, 0x00, 0x99}, 16777216, "2^24"},
    {{0xFF, 0xFF, 0x7F, 0x9F}, 2147483520, "largest below 2^31"},
    {{0xFF, 0xFF, 0xFF, 0x9F}, -2147483520, "most negative in range"},
    {{0x00, 0x00, 0x00, 0xA0}, 0, "2^31 is out of range"},
    {{0x00, 0x00, 0x80, 0xA0}, 0, "-2^31 is out of range"},
    {{0x00, 0x00, 0x00, 0xFF}, 0, "huge"},
    {{0x00, 0x00, 0x80, 0xFF}, 0, "huge negative"},
};

TEST(MbfTest, DecodesToTruncatedIntegers) {
  for (const auto& c : kDecodeCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MbfToInt(c.bytes), c.value);
  }
}

TEST(MbfTest, EncodesWholeNumbersThatDecodeBack) {
  // 16777216 needs 25 bits but is a power of two, so it still survives exactly.
  for (int32_t v : {0, 1, -1, 80, -80, 10000, 123456, -654321, 16777215, 16777216}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(MbfToInt(IntToMbf(v)), v);
  }
  EXPECT_EQ(IntToMbf(0), (MbfBytes{0, 0, 0, 0}));
  EXPECT_EQ(IntToMbf(80), (MbfBytes{0x00, 0x00, 0x20, 0x87}));
  EXPECT_EQ(IntToMbf(10000), (MbfBytes{0x00, 0x40, 0x1C, 0x8E}));
  EXPECT_EQ(IntToMbf(-80), (MbfBytes{0x00, 0x00, 0xA0, 0x87}));
}

TEST(MbfTest, EncodingRoundsBeyondTwentyFourBits) {
  EXPECT_EQ(MbfToInt(IntToMbf(16777217)), 16777216);  // half way: to even
  // Half way between 16777218 and 16777220; the tie goes up here because the upper neighbour has
  // the even fraction.
  EXPECT_EQ(MbfToInt(IntToMbf(16777219)), 16777220);
  // 2^31 - 1 rounds up to 2^31, which MBF holds but decodes as out of range.
  EXPECT_EQ(IntToMbf(2147483647), (MbfBytes{0x00, 0x00, 0x00, 0xA0}));
  EXPECT_EQ(IntToMbf(-2147483647 - 1), (MbfBytes{0x00, 0x00, 0x80, 0xA0}));
}

}  // namespace
}  // namespace qp
