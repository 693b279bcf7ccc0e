/*
 * Turns text and clock readings into the trimmed, padded and dated strings that screens and
 * generated files are built from. The functions share no state and build new strings, except
 * WeekdayName and MonthName, which return views of static tables. The short date and time pictures
 * and the banner date go through TwoDigits, which brings a number into two digits, while
 * FormatDateMmDdYyyy and FormatTime12 print their fields as they come.
 */
#include "common/text_util.h"

#include <array>
#include <cstdio>

namespace qp {

uint32_t DigitsOnlyNumber(std::string_view text) {
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value cannot overflow on a long text: 4294967295
    // passes, 4294967296 gives 0.
    if (value > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(value);
}

namespace {
// The cast keeps bytes 128 to 255 above 32 where char is signed; without it they would be trimmed.
bool IsControlOrBlank(char c) { return static_cast<unsigned char>(c) <= 32; }
}  // namespace

std::string TrimControl(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsControlOrBlank(text[begin])) ++begin;
  while (end > begin && IsControlOrBlank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string TrimTrailingBlanks(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] == ' ') --end;
  return std::string(text.substr(0, end));
}

std::string PadRight(std::string_view text, size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

std::string PadLeft(std::string_view text, size_t width, char fill) {
  std::string out;
  if (text.size() < width) out.assign(width - text.size(), fill);
  out.append(text);
  return out;
}

std::string Center(std::string_view text, size_t width) {
  if (text.size() >= width) return std::string(text);
  // An odd blank goes to the right: "abc" in 8 columns gets 2 blanks before and 3 after.
  size_t left = (width - text.size()) / 2;
  std::string out(left, ' ');
  out.append(text);
  out.append(width - out.size(), ' ');
  return out;
}

namespace {
std::string TwoDigits(int v) {
  char buf[8];
  // The second remainder handles negative numbers: 1991 gives "91", -1 gives "99".
  std::snprintf(buf, sizeof buf, "%02d", ((v % 100) + 100) % 100);
  return buf;
}
}  // namespace

std::string FormatDateMmDdYy(const LocalTime& t) {
  return TwoDigits(t.month) + "-" + TwoDigits(t.day) + "-" + TwoDigits(t.year);
}

std::string FormatTimeHhMmSs(const LocalTime& t) {
  return TwoDigits(t.hour) + ":" + TwoDigits(t.minute) + ":" + TwoDigits(t.second);
}

std::string FormatDateMmDdYyyy(const LocalTime& t) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d-%02d-%04d", t.month, t.day, t.year);
  return text;
}

std::string FormatTime12(const LocalTime& t) {
  // Hours 0 and 12 both leave remainder 0 and become 12; hour 13 becomes 1.
  const int hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d %s", hour12, t.minute, t.second,
                t.hour < 12 ? "am" : "pm");
  return text;
}

std::string_view WeekdayName(int weekday) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  // A number outside the table gives an empty view, so FormatBannerDate then shows only the blank
  // after it.
  return weekday >= 0 && weekday < 7 ? kNames[static_cast<size_t>(weekday)] : std::string_view();
}

std::string_view MonthName(int month) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  return month >= 1 && month <= 12 ? kNames[static_cast<size_t>(month - 1)] : std::string_view();
}

std::string FormatBannerDate(const LocalTime& t) {
  std::string out(WeekdayName(t.weekday));
  out += ' ';
  out += MonthName(t.month);
  out += ' ';
  out += TwoDigits(t.day);
  out += ", ";
  out += std::to_string(t.year);
  return out;
}

}  // namespace qp
