/*
 * Runs UpdatePointers against small message bases in a temporary directory and checks the pointer
 * file, the progress text and the log. The pointer file is an array of 32-bit numbers, one per
 * conference from 0 on, each the high message number of its base or 0 where none can be read. It
 * is padded with zeros up to the MAXAREAS count, or runs as far as a longer list does. Further
 * tests make single file operations fail and check the layout of a progress line.
 */
#include "update/pointer_file.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/activity_log.h"
#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "platform/runtime.h"
#include "support/message_files.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace qp {
namespace {

using testing::BaseHeaderBlock;
using testing::CurrentTempDir;
using testing::FileExists;
using testing::Message;
using testing::PointerEntries;
using testing::ReadFile;
using testing::WriteFile;

// A base is a message file plus an index named after it with .NDX added. Both are needed: without
// the index the pointer is 0, as NOINDEX shows.
void WriteBase(const std::string& path, int32_t high, int32_t low, int32_t count) {
  WriteFile(path, BaseHeaderBlock(high, low, count) + Message({}));
  WriteFile(path + ".NDX", std::string(64, '\0'));
}

// Conferences 1..7 in a text list, each base showing one case.
class UpdatePointersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // $EMAIL is conference 0 and stands in no list; the other bases follow the order of LIST.TXT.
    // NOPATH has a name but no path, and SUB\LOWER stays missing until a test makes it.
    WriteBase("$EMAIL", 5, 1, 5);
    WriteBase("MAIN", 42, 10, 33);
    WriteBase("BROKEN", 0, 0, 3);  // looks corrupted
    WriteBase("EMPTY", 0, 0, 0);
    WriteFile("NOINDEX", BaseHeaderBlock(7, 1, 7));
    WriteFile("SHORT", "tiny");
    WriteFile("SHORT.NDX", "");
    WriteFile("LIST.TXT",
              "MAIN MAIN\r\nBROKEN BROKEN\r\nEMPTY EMPTY\r\nNOINDEX NOINDEX\r\n"
              "SHORT SHORT\r\nNOPATH\r\nLOWER SUB\\LOWER\r\n");
  }

  // Runs UpdatePointers for NODE1 under a fresh platform with these params.
  int Run(std::vector<std::string> params, std::vector<std::string> env = {}) {
    TestPlatform platform(std::move(params), std::move(env));
    const int code = RunProgram([&] {
      OpenLog("test");
      ConferenceTable table;
      table.Init("LIST.TXT", ConferenceKind::kTextFile, MaxAreas(platform.platform().env));
      // The node name is in lower case, yet the file the tests read is NODE1.PTR.
      UpdatePointers(platform.screen(), table, "node1");
      CloseLog("test");
      return 0;
    });
    output_ = platform.output();
    return code;
  }

  CurrentTempDir dir_;
  std::string output_;
};

TEST_F(UpdatePointersTest, WritesOnePointerPerConferenceUpToMaxAreas) {
  std::filesystem::create_directory("sub");
  WriteBase("sub/lower", 1234567, 1, 9);
  ASSERT_EQ(Run({}), 0);
  const std::vector<int32_t> entries = PointerEntries(ReadFile("NODE1.PTR"));
  // The default of 4096 areas plus conference 0.
  ASSERT_EQ(entries.size(), 4097u);
  const std::vector<int32_t> head(entries.begin(), entries.begin() + 9);
  // In order: $EMAIL 5, MAIN 42, zeros for BROKEN, EMPTY, NOINDEX, SHORT and NOPATH, then LOWER
  // 1234567 and the first padding entry.
  EXPECT_EQ(head, (std::vector<int32_t>{5, 42, 0, 0, 0, 0, 0, 1234567, 0}));
  for (size_t k = 8; k < entries.size(); ++k) ASSERT_EQ(entries[k], 0) << k;

  EXPECT_NE(output_.find("(1   ) MAIN       --> 42          \r"), std::string::npos);
  EXPECT_NE(output_.find("(7   ) LOWER      --> 1234567     \r"), std::string::npos);
  EXPECT_NE(output_.find("(4   )\r"), std::string::npos);  // no index
  EXPECT_NE(output_.find("(5   )\r"), std::string::npos);  // header unreadable
  // The padding entries 8..4096, each line in turn (across every digit carry).
  std::string padding;
  for (int32_t k = 8; k <= 4096; ++k) padding += EmptyProgressLine(k) + "\r";
  // Searching for the joined text shows that the padding lines follow the last real one in order,
  // with nothing between them.
  EXPECT_NE(output_.find("--> 1234567     \r" + padding), std::string::npos);
  // A high number of 0 contradicts the 3 messages counted in the header, which brings the warning.
  // The entry is still written, as 0.
  EXPECT_NE(output_.find("\a\aPossible corrupted message base! (BROKEN)\n"
                         "Delete ENTIRE message base and index!\n"),
            std::string::npos);
  EXPECT_NE(output_.find("(2   ) BROKEN     --> 0           \r"), std::string::npos);
  EXPECT_EQ(output_.find("EMPTY)"), std::string::npos);  // high 0, count 0: no warning

  const std::string log = ReadFile("NETMAIL.LOG");
  EXPECT_NE(log.find("     Possible corrupted message base! (BROKEN)\r\n"
                     "     Delete ENTIRE message base and index!\r\n"),
            std::string::npos);
}

TEST_F(UpdatePointersTest, ControlCharactersOfTheListAreNotSentToTheScreen) {
  // Control characters are shown as dots, so the rest of each sequence is plain text. The second
  // base is still found under its real name, since the warning for it depends on its header.
  WriteFile("LIST.TXT", "EVIL\x1b[2J\x07 MAIN\r\nX BROKEN\x1b]0;T\r\n");
  WriteBase("BROKEN\x1b]0;T", 0, 0, 3);
  ASSERT_EQ(Run({}), 0);
  EXPECT_NE(output_.find("(1   ) EVIL.[2J.  --> 42"), std::string::npos) << output_;
  EXPECT_NE(output_.find("(BROKEN.]0;T)"), std::string::npos) << output_;
  EXPECT_EQ(output_.find('\x1b'), std::string::npos);
}

TEST_F(UpdatePointersTest, NoScreenShowsOneDotPerConference) {
  ASSERT_EQ(Run({"/NOSCREEN"}), 0);
  // A dot for each of the 4097 conferences and each of the two warning lines.
  EXPECT_EQ(output_, "..\a\a" + std::string(4097 + 2 - 2, '.'));
}

TEST_F(UpdatePointersTest, MaxAreasAndAListLongerThanItSetTheEntryCount) {
  ASSERT_EQ(Run({"/NOSCREEN"}, {"MAXAREAS=5000"}), 0);
  // Past one bufferful of entries: every padding entry zero, a dot for each.
  const std::vector<int32_t> entries = PointerEntries(ReadFile("NODE1.PTR"));
  ASSERT_EQ(entries.size(), 5001u);
  for (size_t k = 8; k < entries.size(); ++k) ASSERT_EQ(entries[k], 0) << k;
  EXPECT_EQ(std::count(output_.begin(), output_.end(), '.'), 5001 + 2);  // and the warning's

  std::string cnames("\x3B\x00", 2);  // 59-byte records: up to the end of the path
  for (int k = 0; k < 6000; ++k) cnames += std::string(59, ' ');
  WriteFile("CNAMES.@@@", cnames);
  // No MAXAREAS is given here, so the 6000 records of the list set the count: with conference 0
  // that is 6001 entries of 4 bytes.
  TestPlatform platform({"/NOSCREEN"});
  ASSERT_EQ(RunProgram([&] {
              ConferenceTable table;
              table.Init("CNAMES.@@@", ConferenceKind::kCnames);
              UpdatePointers(platform.screen(), table, "NODE2");
              return 0;
            }),
            0);
  EXPECT_EQ(ReadFile("NODE2.PTR").size(), 6001u * 4);
}

TEST_F(UpdatePointersTest, SecondRunReplacesThePointerFile) {
  // The old file is far longer than the 4097 * 4 = 16388 bytes of a new one, so any remainder
  // would show in the size.
  WriteFile("NODE1.PTR", std::string(100000, 'x'));
  ASSERT_EQ(Run({"/NOSCREEN"}), 0);
  ASSERT_EQ(Run({"/NOSCREEN"}), 0);
  EXPECT_EQ(ReadFile("NODE1.PTR").size(), 4097u * 4);
}

TEST_F(UpdatePointersTest, PointerFileFailuresHaltWith255) {
  struct Case {
    dosfs::faults::Op op;
    int nth;
    const char* message;
  };
  const Case cases[] = {
      {dosfs::faults::Op::kCreate, 1, "Could not open file: NODE1.PTR [5]\n"},
      {dosfs::faults::Op::kWrite, 1, "Error writing to: NODE1.PTR [5]\n"},
      // The first close is the one of "$EMAIL", whose errors are ignored.
      {dosfs::faults::Op::kClose, 2, "Could not close: NODE1.PTR [5]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    dosfs::faults::Reset();
    // Makes the nth operation of this kind fail with code 5, which the message shows in brackets.
    // Reset comes first so that each case starts counting anew.
    dosfs::faults::FailNth(c.op, c.nth, 5);
    TestPlatform platform({"/NOSCREEN", "/DISABLELOG"});
    EXPECT_EQ(RunProgram([&] {
                // The table gets no Init, so no list is opened. Together with the disabled log
                // this keeps the sequence of file operations short; another file opened earlier
                // would shift the nth counts.
                ConferenceTable table;
                UpdatePointers(platform.screen(), table, "node1");
                return 0;
              }),
              255);
    EXPECT_NE(platform.output().find(c.message), std::string::npos) << platform.output();
  }
  // The EXPECT checks do not end the test, so this is reached after a mismatch too and no fault
  // stays behind for later tests.
  dosfs::faults::Reset();
}

TEST(ProgressLineTest, PadsAndCutsItsFields) {
  // The conference number is padded to 4 characters and cut at 8, so 123456789 shows as 12345678.
  // The name is padded to 10, but one of 16 characters is shown whole. The high number is cut at 8
  // and padded to 12, so 1234567890 loses its last two digits.
  EXPECT_EQ(ProgressLine(3, "MAIN", 42), "(3   ) MAIN       --> 42          ");
  EXPECT_EQ(ProgressLine(12345, "A VERY LONG NAME", -7),
            "(12345) A VERY LONG NAME --> -7          ");
  EXPECT_EQ(ProgressLine(1, "X", 1234567890), "(1   ) X          --> 12345678    ");
  EXPECT_EQ(EmptyProgressLine(0), "(0   )");
  EXPECT_EQ(EmptyProgressLine(123456789), "(12345678)");
  EXPECT_EQ(EmptyProgressLine(1234), "(1234)");
  EXPECT_EQ(EmptyProgressLine(-5), "(-5  )");
  EXPECT_EQ(EmptyProgressLine(INT32_MIN), "(-2147483)");
}

}  // namespace
}  // namespace qp
