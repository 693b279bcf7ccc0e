/*
 * Drives one log session at a time, from OpenLog through the line calls to CloseLog, on a test
 * platform that supplies parameters, environment and clock. The results are read from two places,
 * the log file in a temporary directory and the captured screen, since a line can go to either or
 * both. The log functions take no session object, so a new platform is set up before each OpenLog.
 */
#include "common/activity_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace qp {
namespace {

constexpr LocalTime kStart = {1991, 12, 19, 4, 14, 5, 33, 0};
// 57 blanks, 2 more and the 19 characters of the bracketed time make 78 columns, as wide as the
// rule of asterisks.
const std::string kStamp = std::string(57, ' ') + "  [12-19-91 14:05:33]";
const std::string kStampLater = std::string(57, ' ') + "  [12-19-91 14:06:03]";

class ActivityLogTest : public ::testing::Test {
 protected:
  std::string Output(TestPlatform& tp) {
    // Text may still be held by the screen, so it is flushed before the output is read.
    tp.screen().Flush();
    return tp.output();
  }
  testing::CurrentTempDir dir_;
};

TEST_F(ActivityLogTest, HeadingDetailsAndClosingEntry) {
  TestPlatform tp;
  tp.clock().Set(kStart);
  OpenLog("AxleCall Hub Log Title");
  LogLine("Waiting for a call");
  // Detail text is cut to 74 characters behind a 5-blank indent, while the closing text below is
  // cut to 78; the b's and d's mark what must disappear.
  LogOnly(std::string(74, 'a') + std::string(26, 'b'));
  LogAlwaysShow("Shown always");
  tp.clock().Advance(30000);
  CloseLog(std::string(78, 'c') + std::string(12, 'd'));
  CloseLog("second close writes nothing");

  EXPECT_EQ(dir_.Read("NETMAIL.LOG"),
            std::string(78, '*') + "\r\n" + "AxleCall Hub Log Title\r\n" + kStamp + "\r\n" +
                "     Waiting for a call\r\n" + "     " + std::string(74, 'a') + "\r\n" +
                "     Shown always\r\n" + kStampLater + "\r\n" + std::string(78, 'c') + "\r\n");
  EXPECT_EQ(kStamp.size(), 78u);
  EXPECT_EQ(Output(tp), "Waiting for a call\nShown always\n");
  EXPECT_FALSE(LogDisabled());
  EXPECT_FALSE(NoScreen());
}

TEST_F(ActivityLogTest, NoScreenShowsOneDotPerLine) {
  TestPlatform tp({"/noscreen"});
  OpenLog("Update");
  for (int i = 0; i < 10; ++i) LogLine("line " + std::to_string(i));
  LogAlwaysShow("Done");
  CloseLog("Update ended");
  EXPECT_TRUE(NoScreen());
  // The dots do not end their line, so "Done" follows directly. The file still gets the full text
  // of each line.
  EXPECT_EQ(Output(tp), "..........Done\n");
  EXPECT_NE(dir_.Read("NETMAIL.LOG").find("     line 9\r\n"), std::string::npos);
}

TEST_F(ActivityLogTest, DisableLogSwitch) {
  struct Case {
    std::vector<std::string> params;
    bool disabled;
  };
  // Case and position do not matter, but the first parameter that begins with the switch decides:
  // "/DISABLELOGX" does not count and hides the exact switch after it.
  const Case kCases[] = {
      {{"/disablelog"}, true},
      {{"x", "/DisableLog"}, true},
      {{"/DISABLELOGX"}, false},
      {{"/DISABLELOGX", "/DISABLELOG"}, false},
      {{}, false},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(::testing::PrintToString(k.params));
    // A file left by the previous case would spoil the Exists check.
    std::filesystem::remove(dir_.File("NETMAIL.LOG"));
    TestPlatform tp(k.params);
    OpenLog("Title");
    LogLine("shown");
    CloseLog("End");
    EXPECT_EQ(LogDisabled(), k.disabled);
    EXPECT_EQ(dir_.Exists("NETMAIL.LOG"), !k.disabled);
    EXPECT_NE(Output(tp).find("shown"), std::string::npos);
  }
}

TEST_F(ActivityLogTest, DisabledLogLeavesAnExistingFileUntouched) {
  dir_.Write("NETMAIL.LOG", "earlier run\r\n");
  TestPlatform tp({"/DISABLELOG"});
  OpenLog("Title");
  LogOnly("x");
  CloseLog("End");
  EXPECT_EQ(dir_.Read("NETMAIL.LOG"), "earlier run\r\n");
}

TEST_F(ActivityLogTest, LogFileIsUpperCasedAndAppendedAcrossRuns) {
  std::filesystem::create_directory(dir_.File("logs"));
  for (int run = 0; run < 2; ++run) {
    TestPlatform tp({}, {"LOGFILE=logs\\hub.log"});
    tp.clock().Set(kStart);
    OpenLog("Run " + std::to_string(run));
    CloseLog("End " + std::to_string(run));
  }
  EXPECT_FALSE(dir_.Exists("NETMAIL.LOG"));
  const std::string entry =
      std::string(78, '*') + "\r\nRun 0\r\n" + kStamp + "\r\n" + kStamp + "\r\nEnd 0\r\n";
  std::string log = dir_.Read("logs/HUB.LOG");
  EXPECT_EQ(log.substr(0, entry.size()), entry);
  // Skips the second entry's 78 asterisks and their CR LF to reach its title.
  EXPECT_EQ(log.substr(entry.size()).substr(78 + 2, 7), "Run 1\r\n");
}

TEST_F(ActivityLogTest, UnwritableLogIsIgnored) {
  // A directory under the log's name makes opening it as a file fail, whatever rights the test
  // runs with.
  std::filesystem::create_directory(dir_.File("NETMAIL.LOG"));
  TestPlatform tp;
  OpenLog("Title");
  LogLine("still shown");
  CloseLog("End");
  EXPECT_EQ(Output(tp), "still shown\n");
  EXPECT_TRUE(std::filesystem::is_directory(dir_.File("NETMAIL.LOG")));
}

}  // namespace
}  // namespace qp
