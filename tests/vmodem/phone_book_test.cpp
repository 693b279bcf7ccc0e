// qpmodem's phone book: --dial entries as the command line gives them, and
// numbers compared by their digits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vmodem/line_modem.h"
#include "vmodem/options.h"

namespace qp::vmodem {
namespace {

// Puts the extra arguments after a fixed set of listen and line options, so each test spells out
// just its --dial entries.
ParsedCommandLine Parse(std::vector<const char*> extra) {
  std::vector<const char*> argv = {"qpmodem", "--listen", "127.0.0.1:0", "--line", "/l"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return ParseModemCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(PhoneBookTest, EntriesAreFiledByTheNumbersDigits) {
  // The first and third entries both reduce to 5550142, so three --dial options leave two book
  // entries and the later address replaces the earlier.
  const ParsedCommandLine parsed =
      Parse({"--dial", "555-0142=127.0.0.1:2323", "--dial", "(800) 555 0199=hub.example.org:23",
             "--dial", "5550142=[::1]:2424"});
  ASSERT_EQ(parsed.action, ParsedCommandLine::Action::kRun) << parsed.error;
  const auto& book = parsed.options.line.phone_book;
  EXPECT_EQ(book.size(), 2u);
  EXPECT_EQ(book.at(PhoneBookKey("555 0142")), "[::1]:2424") << "the last entry for a number";
  EXPECT_EQ(book.at(PhoneBookKey("8005550199")), "hub.example.org:23");
  // Star and hash stay and p becomes P, while the comma, blank and hyphen drop out.
  EXPECT_EQ(PhoneBookKey("*70, p555-0142#"), "*70P5550142#");
}

TEST(PhoneBookTest, AnEntryWithoutNumberOrAddressIsRefused) {
  // In turn: no equals sign, no number, no host, a number without digits, and port 0.
  for (const char* entry : {"555-0142", "=127.0.0.1:23", "555=:23", "--=h:1", "555=h:0"}) {
    SCOPED_TRACE(entry);
    const ParsedCommandLine parsed = Parse({"--dial", entry});
    EXPECT_EQ(parsed.action, ParsedCommandLine::Action::kBad);
    EXPECT_NE(parsed.error.find("--dial wants NUMBER=HOST:PORT"), std::string::npos)
        << parsed.error;
  }
}

}  // namespace
}  // namespace qp::vmodem
