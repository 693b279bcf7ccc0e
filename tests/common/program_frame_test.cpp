/*
 * Exercises what surrounds a program's own work: finding switches, wording run errors and
 * reporting them at the end, drawing the banner and alert, and keeping the screen current during
 * waits. The error tests run a body inside RunProgram with InstallErrorHandler called there; the
 * body's return value, Halt code or run error comes back as the exit code. The report is then
 * looked for in ERROR.ERR and in the captured output, with a fixed clock making its date and time
 * comparable.
 */
#include "common/program_frame.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/runtime.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace qp {
namespace {

// The fourth number is the weekday, counted from Sunday as 0, so 4 is a Thursday.
constexpr LocalTime kDec19 = {1991, 12, 19, 4, 14, 5, 33, 0};

// The search ignores case and stops at the first parameter with the prefix, returned in upper
// case; the switch is on only when that parameter equals it. With /NOSCREENX before /NOSCREEN it
// is therefore off, although an exact match follows.
TEST(FindSwitchTest, FirstParameterThatBeginsWithTheSwitchDecides) {
  struct Case {
    std::vector<std::string> params;
    std::string sw;
    std::string found;
    bool on;
  };
  const Case kCases[] = {
      {{"/noscreen"}, "/NOSCREEN", "/NOSCREEN", true},
      {{"/NOSCREENX"}, "/NOSCREEN", "/NOSCREENX", false},
      {{"/NOSCREENX", "/NOSCREEN"}, "/NOSCREEN", "/NOSCREENX", false},
      {{"x", "/NoScreen", "/NOSCREENX"}, "/NOSCREEN", "/NOSCREEN", true},
      {{}, "/NOSCREEN", "", false},
      {{"/NOSCR"}, "/NOSCREEN", "", false},
      {{"/prot"}, "/P", "/PROT", false},
      {{"/p"}, "/P", "/P", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sw + " in " + ::testing::PrintToString(c.params));
    TestPlatform tp(c.params);
    EXPECT_EQ(FindSwitch(c.sw), c.found);
    EXPECT_EQ(SwitchOn(c.sw), c.on);
  }
}

// The class follows from the range: 1 to 99 DOS, 100 to 149 I/O, 150 to 199 critical, 200 to 249
// fatal, the rest unknown. A code without a text, such as 18, shows its number.
TEST(DescribeErrorTest, ClassWordAndTextOrNumber) {
  const std::pair<int, std::string> kCases[] = {
      {2, "DOS ERROR: File not found"},
      {1, "DOS ERROR: 1"},
      {18, "DOS ERROR: 18"},
      {17, "DOS ERROR: Can't rename across drives"},
      {99, "DOS ERROR: 99"},
      {100, "I/O ERROR: Disk read error"},
      {106, "I/O ERROR: Bad numeric format"},
      {149, "I/O ERROR: 149"},
      {150, "CRITICAL ERROR: Disk is write-protected"},
      {152, "CRITICAL ERROR: Drive not ready"},
      {162, "CRITICAL ERROR: Hardware failure"},
      {199, "CRITICAL ERROR: 199"},
      {200, "FATAL ERROR: Division by zero"},
      {209, "FATAL ERROR: Overlay file read error"},
      {210, "FATAL ERROR: 210"},
      {249, "FATAL ERROR: 249"},
      {250, "UNKNOWN ERROR: 250"},
      {300, "UNKNOWN ERROR: 300"},
      {0, "UNKNOWN ERROR: 0"},
      {-1, "UNKNOWN ERROR: -1"},
  };
  for (const auto& [code, text] : kCases) EXPECT_EQ(DescribeError(code), text) << code;
}

TEST(HexWordTest, FourUpperCaseDigits) {
  EXPECT_EQ(HexWord(26), "001A");
  EXPECT_EQ(HexWord(0), "0000");
  EXPECT_EQ(HexWord(0x03a4), "03A4");
  EXPECT_EQ(HexWord(0xFFFF), "FFFF");
}

class ErrorHandlerTest : public ::testing::Test {
 protected:
  ErrorHandlerTest() {
    tp_.platform().args.program_path = "C:\\MAIL\\UPDATE.EXE";
    tp_.clock().Set(kDec19);
  }
  // Returns the exit code of the whole program, also when body leaves through Halt or a run error
  // and the return below is not reached.
  int Run(const std::function<void()>& body) {
    return RunProgram([&] {
      InstallErrorHandler();
      body();
      return 0;
    });
  }
  testing::CurrentTempDir dir_;
  TestPlatform tp_;
};

TEST_F(ErrorHandlerTest, RunErrorAppendsTheReportAndExitsWithTheCode) {
  const std::string kReport =
      "C:\\MAIL\\UPDATE.EXE 12-19-91 14:05:33\r\n"
      "Runtime error 101 at location 0012:03A4\r\n"
      "I/O ERROR: Disk write error\r\n"
      "\r\n";
  dir_.Write("ERROR.ERR", "earlier\r\n");
  // The 32-bit location prints as two words: 0x001203A4 becomes 0012:03A4.
  EXPECT_EQ(Run([] { RunErrorAt(101, 0x001203A4); }), 101);
  EXPECT_EQ(dir_.Read("ERROR.ERR"), "earlier\r\n" + kReport);

  // The screen report: an empty line, the two BELs, the three lines.
  const std::string& out = tp_.output();
  size_t at = out.find(
      "\n\a\a\nC:\\MAIL\\UPDATE.EXE 12-19-91 14:05:33\n"
      "Runtime error 101 at location 0012:03A4\n"
      "I/O ERROR: Disk write error\n");
  EXPECT_NE(at, std::string::npos) << out;
}

// The code takes three places, so 2 comes after two pad blanks and the separating one; the search
// stops before the location, which this test does not fix.
TEST_F(ErrorHandlerTest, CreatesErrorFileAndRightAlignsTheCode) {
  EXPECT_EQ(Run([] { RunError(2); }), 2);
  std::string report = dir_.Read("ERROR.ERR");
  EXPECT_NE(report.find("\r\nRuntime error   2 at location "), std::string::npos) << report;
  EXPECT_NE(report.find("\r\nDOS ERROR: File not found\r\n\r\n"), std::string::npos) << report;
}

TEST_F(ErrorHandlerTest, NormalEndsWriteNothing) {
  const std::pair<std::string, std::function<void()>> kEnds[] = {
      {"return", [] {}},
      {"Halt(0)", [] { Halt(0); }},
      {"Halt(99)", [] { Halt(99); }},
      {"Halt(255)", [] { Halt(255); }},
  };
  for (const auto& [name, body] : kEnds) {
    SCOPED_TRACE(name);
    // Output of the earlier cases stays in tp_, so only what this case adds is searched.
    size_t before = tp_.output().size();
    Run(body);
    EXPECT_FALSE(dir_.Exists("ERROR.ERR"));
    EXPECT_EQ(tp_.output().substr(before).find('\a'), std::string::npos);
  }
}

TEST_F(ErrorHandlerTest, UnwritableErrorFileStillEndsWithTheCode) {
  // A directory of that name makes opening the report file fail.
  std::filesystem::create_directory(dir_.File("ERROR.ERR"));
  EXPECT_EQ(Run([] { RunError(152); }), 152);
  EXPECT_NE(tp_.output().find("CRITICAL ERROR: Drive not ready"), std::string::npos);
}

// Termination handlers run in reverse order of adding, so the one added before InstallErrorHandler
// sees what that handler left: the code still set, the location cleared. Both variables start with
// wrong values, so a handler that never ran fails the test.
TEST_F(ErrorHandlerTest, EarlierHandlersRunAfterItWithTheLocationCleared) {
  bool saw_location = true;
  int saw_code = -1;
  RunProgram([&] {
    AddTerminationHandler([&](ExitState& s) {
      saw_location = s.has_failure_location;
      saw_code = s.exit_code;
    });
    InstallErrorHandler();
    RunError(200);
    return 0;
  });
  EXPECT_FALSE(saw_location);
  EXPECT_EQ(saw_code, 200);
  EXPECT_NE(dir_.Read("ERROR.ERR").find("FATAL ERROR: Division by zero"), std::string::npos);
}

TEST(ShowBannerTest, DrawsTheFourRowsAndRestrictsTheWindow) {
  TestPlatform tp;
  tp.clock().Set(kDec19);
  ShowBanner("QueryCtl - Test");
  Screen& s = tp.screen();
  EXPECT_EQ(s.RowText(1), "QueryCtl - Test");
  EXPECT_EQ(s.RowText(2), kSecondTitleLine);
  // The last column is blank but coloured: the title's attribute covers the whole row.
  EXPECT_EQ(s.cell(1, 80), (Cell{' ', 0x31}));
  EXPECT_EQ(s.cell(2, 1), (Cell{'Q', 0x31}));
  EXPECT_EQ(s.cell(3, 1), (Cell{196, 0x3F}));
  EXPECT_EQ(s.cell(3, 80), (Cell{196, 0x3F}));
  const std::string kDate = "Thursday December 19, 1991";
  // The date has 26 characters, so (80 - 26) / 2 = 27 blanks stand before it.
  const size_t left = (80 - kDate.size()) / 2;
  EXPECT_EQ(s.RowText(4), std::string(left, ' ') + kDate);
  EXPECT_EQ(s.cell(4, 1).attr, 0x70);
  EXPECT_EQ(s.cell(4, 80).attr, 0x70);
  EXPECT_EQ(s.window_top(), 6);
  EXPECT_EQ(s.window_bottom(), 24);
  EXPECT_EQ(s.window_left(), 1);
  EXPECT_EQ(s.window_right(), 80);
  EXPECT_EQ(s.cursor_row(), 6);

  s.WriteLine("next");
  s.Flush();
  EXPECT_EQ(s.RowText(6), "next");
  EXPECT_NE(tp.output().find("QueryCtl - Test\n" + std::string(kSecondTitleLine) + "\n"),
            std::string::npos)
      << tp.output();
  EXPECT_NE(tp.output().find(kDate), std::string::npos);
}

TEST(ShowAlertTest, TwoBellsThenTheLine) {
  TestPlatform tp;
  ShowAlert("Oops");
  tp.screen().Flush();
  EXPECT_EQ(tp.output(), "\a\aOops\n");
}

// The frame's idle hook runs on the fake clock as on the host: a wait brings
// the screen's output up to date, and a pending Ctrl-C ends the program there
// with 255.
class FlushCounter final : public ScreenRenderer {
 public:
  explicit FlushCounter(int* flushes) : flushes_(flushes) {}
  bool Flush(const Screen&) override {
    ++*flushes_;
    return true;
  }

 private:
  // Not owned: the counter has to outlive the Screen, which owns this renderer.
  int* flushes_;
};

TEST(FrameIdleTest, EveryWaitOfTheProgramFlushesTheScreen) {
  TestPlatform tp;
  int flushes = 0;
  Screen screen(std::make_unique<FlushCounter>(&flushes));
  tp.platform().screen = &screen;
  tp.clock().Idle(10);
  EXPECT_EQ(flushes, 0);  // no program frame yet
  EXPECT_EQ(RunProgram([&] {
              InstallErrorHandler();
              tp.clock().Idle(10);
              tp.clock().Idle(0);
              // The count becomes the exit code and is taken before the program ends, so a flush
              // at its end would not be counted. Idle(0) counts as a wait too.
              return flushes;
            }),
            2);
}

TEST(FrameIdleDeathTest, PendingInterruptEndsTheProgramAtItsNextWait) {
  auto body = [] {
    TestPlatform tp;
    InstallSignalHandlers();
    // EXPECT_EXIT runs the body in a child process, so the signal handlers stay there and _exit
    // hands on RunProgram's code. Were the interrupt ignored, the child would end with 0 instead
    // of 255.
    _exit(RunProgram([&]() -> int {
      InstallErrorHandler();
      AddTerminationHandler([](ExitState& s) { fprintf(stderr, "ended %d\n", s.exit_code); });
      raise(SIGINT);  // the handler only marks the interrupt pending
      tp.clock().Idle(10);
      fprintf(stderr, "still running\n");
      return 0;
    }));
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(255), "ended 255");
}

}  // namespace
}  // namespace qp
