/*
 * Checks which node ids may become file names and how control characters in a text are replaced
 * for display.
 */
#include "common/dos_names.h"

#include <gtest/gtest.h>

#include <string>

namespace qp {
namespace {

// An id passes with 1 to 8 characters from letters, digits and some punctuation. Device names are
// refused in either case, but only as the whole id: CON fails while CONX and CONSOLE pass, and
// COM4 fails while COM5 passes.
TEST(DosNamesTest, OnlyPlainDosBaseNamesMayNameAFile) {
  const struct {
    const char* id;
    bool plain;
  } kCases[] = {
      {"NODE1", true},     {"a", true},          {"_-$!#%&'", true},   {"()@^{}~9", true},
      {"node_1", true},    {"12345678", true},   {"COM5", true},       {"CONSOLE", true},
      {"CONX", true},      {"", false},          {"NINECHARS", false}, {"A.B", false},
      {"..", false},       {"A\\B", false},      {"A/B", false},       {"C:X", false},
      {"A*", false},       {"A?", false},        {"A B", false},       {"A\"B", false},
      {"A|B", false},      {"A<B", false},       {"A+B", false},       {"A\x01", false},
      {"\x81NODE", false}, {"\xE9t\xE9", false}, {"CON", false},       {"con", false},
      {"PRN", false},      {"AUX", false},       {"NUL", false},       {"COM1", false},
      {"Com4", false},     {"LPT1", false},      {"Lpt3", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(IsPlainDosBaseName(c.id), c.plain);
    // A file name is made exactly for the ids the rule lets through.
    const std::optional<std::string> name = NodeFileName(c.id, "NOD");
    EXPECT_EQ(name.has_value(), c.plain);
  }
  EXPECT_EQ(NodeFileName("node_1", "ptr"), "NODE_1.PTR");
}

TEST(DosNamesTest, ControlCharactersAreShownAsDotsAndNulAsAskedFor) {
  // The length 12 is given because the text holds a NUL, at which a plain C string would end.
  const std::string text("a\0\x1b[2J\r\n\a\x7f\xB3z", 12);
  EXPECT_EQ(PrintableText(text, NulShown::kAsBlank), "a .[2J....\xB3z");
  EXPECT_EQ(PrintableText(text), "a..[2J....\xB3z");
}

}  // namespace
}  // namespace qp
