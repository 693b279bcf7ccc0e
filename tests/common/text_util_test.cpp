/*
 * Pins down small text helpers with inputs and their expected results: numbers out of free text,
 * trimming and padding, and the date and time pictures.
 */
#include "common/text_util.h"

#include <gtest/gtest.h>

namespace qp {
namespace {

// All digits are joined into one number and everything else is dropped: 1-2a3 gives 123. A result
// above 4294967295, the 32-bit maximum, gives 0 rather than a wrapped value.
TEST(DigitsOnlyNumberTest, DigitsInOrderOthersIgnored) {
  const std::pair<std::string, uint32_t> kCases[] = {
      {"", 0},
      {"abc", 0},
      {"19200", 19200},
      {"1-2a3", 123},
      {" -5 ", 5},
      {"007", 7},
      {"4294967295", 4294967295u},
      {"4294967296", 0},
      {"99999999999999999999", 0},
      {"1,000 baud", 1000},
  };
  for (const auto& [text, value] : kCases) EXPECT_EQ(DigitsOnlyNumber(text), value) << text;
}

TEST(TextUtilTest, TrimPadCenterUpper) {
  // Blanks and control bytes go from both ends only; the blank between a and b stays. Explicit
  // lengths let NUL bytes into the inputs below.
  EXPECT_EQ(TrimControl(std::string("\t \x01 a b \r\n\x1a", 11)), "a b");
  EXPECT_EQ(TrimControl("   "), "");
  EXPECT_EQ(TrimControl(std::string_view("\0\x1f MAIN \0\0", 10)), "MAIN");
  EXPECT_EQ(TrimControl(std::string_view("A\0B", 3)), std::string_view("A\0B", 3));
  EXPECT_EQ(TrimTrailingBlanks("  2400  "), "  2400");
  EXPECT_EQ(PadRight("ab", 4), "ab  ");
  EXPECT_EQ(PadRight("abcdef", 4), "abcdef");
  EXPECT_EQ(PadLeft("123", 5, '0'), "00123");
  EXPECT_EQ(Center("ab", 6), "  ab  ");
  // An odd spare blank goes to the right: 3 spare blanks split into 1 and 2.
  EXPECT_EQ(Center("abc", 6), " abc  ");
  EXPECT_EQ(UpperCase("c:\\mail\\x.sys"), "C:\\MAIL\\X.SYS");
}

// Hours 0 and 12 both show as 12, told apart by am and pm.
TEST(TextUtilTest, TwelveHourClockAndFourDigitYear) {
  const struct {
    int hour;
    const char* text;
  } kCases[] = {{0, "12:05:09 am"},
                {11, "11:05:09 am"},
                {12, "12:05:09 pm"},
                {14, "02:05:09 pm"},
                {23, "11:05:09 pm"}};
  for (const auto& c : kCases) {
    LocalTime t;
    t.hour = c.hour;
    t.minute = 5;
    t.second = 9;
    EXPECT_EQ(FormatTime12(t), c.text);
  }
  LocalTime d;
  d.year = 2026;
  d.month = 3;
  d.day = 7;
  EXPECT_EQ(FormatDateMmDdYyyy(d), "03-07-2026");
}

TEST(TextUtilTest, DatePictures) {
  LocalTime t{1991, 12, 19, 4, 14, 5, 33, 45};
  EXPECT_EQ(FormatDateMmDdYy(t), "12-19-91");
  EXPECT_EQ(FormatTimeHhMmSs(t), "14:05:33");
  EXPECT_EQ(FormatBannerDate(t), "Thursday December 19, 1991");
  LocalTime early{2001, 1, 5, 5, 0, 0, 7, 0};
  EXPECT_EQ(FormatDateMmDdYy(early), "01-05-01");
  EXPECT_EQ(FormatTimeHhMmSs(early), "00:00:07");
  EXPECT_EQ(FormatBannerDate(early), "Friday January 05, 2001");
  // Weekdays count from 0, months from 1.
  EXPECT_EQ(WeekdayName(0), "Sunday");
  EXPECT_EQ(WeekdayName(6), "Saturday");
  EXPECT_EQ(MonthName(1), "January");
}

}  // namespace
}  // namespace qp
