// Text helpers shared by the programs: digits-only number reading, trimming,
// padding, upper case, and date/time pictures ("mm-dd-yy", "hh:mm:ss").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/coding.h"  // UpperCase

namespace qp {

// The value of the decimal digits of `text`, in order, other characters
// ignored; 0 when there are none or the number does not fit 32 bits.
uint32_t DigitsOnlyNumber(std::string_view text);

// Removes characters with codes 0 to 32 from both ends.
std::string TrimControl(std::string_view text);
std::string TrimTrailingBlanks(std::string_view text);
// Pads on the right with blanks to `width` (a longer text is not cut).
std::string PadRight(std::string_view text, size_t width);
// Pads on the left with `fill` to `width`.
std::string PadLeft(std::string_view text, size_t width, char fill = ' ');
// Centres in `width` columns, padded with blanks to `width`.
std::string Center(std::string_view text, size_t width);

std::string FormatDateMmDdYy(const LocalTime& t);    // "12-19-91"
std::string FormatTimeHhMmSs(const LocalTime& t);    // "14:05:33"
std::string FormatDateMmDdYyyy(const LocalTime& t);  // "12-19-1991"
// "hh:mm:ss am" on the 12-hour clock (hour 0 is 12 am, 12 is 12 pm).
std::string FormatTime12(const LocalTime& t);
std::string_view WeekdayName(int weekday);  // 0 = "Sunday"
std::string_view MonthName(int month);      // 1 = "January"
// "Thursday December 19, 1991"
std::string FormatBannerDate(const LocalTime& t);

}  // namespace qp
