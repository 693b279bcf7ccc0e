#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/keyboard.h"
#include "platform/platform.h"
#include "platform/runtime.h"
#include "support/test_platform.h"

namespace qp {
namespace {

// Shows the weekday and the hundredths too, so one string comparison covers every field that a
// carry can reach.
std::string Format(const LocalTime& t) {
  char buffer[64];
  snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d w%d %02d:%02d:%02d.%02d", t.year, t.month, t.day,
           t.weekday, t.hour, t.minute, t.second, t.hundredths);
  return buffer;
}

TEST(FakeClockTest, AdvancesAcrossMidnightIntoTheNextDay) {
  struct Case {
    LocalTime start;
    int64_t ms;
    std::string expected;
  } cases[] = {
      {{1991, 12, 31, 2, 23, 59, 59, 50}, 600, "1992-01-01 w3 00:00:00.10"},
      {{1992, 2, 28, 5, 23, 0, 0, 0}, 3600000, "1992-02-29 w6 00:00:00.00"},
      {{1991, 2, 28, 4, 23, 0, 0, 0}, 3600000, "1991-03-01 w5 00:00:00.00"},
      {{1991, 6, 1, 6, 1, 2, 3, 45}, 5, "1991-06-01 w6 01:02:03.45"},  // below a hundredth
      {{1991, 6, 1, 6, 0, 0, 0, 0}, 2LL * 86400000 + 61001, "1991-06-03 w1 00:01:01.00"},
  };
  // In the first case 59.50 s plus 600 ms is 60.10 s, which carries through to the new year and
  // leaves 10 hundredths. The last case adds two days to weekday 6, which wraps to 1. elapsed_ms
  // keeps the full milliseconds even where the time shown does not change.
  for (const Case& c : cases) {
    FakeClock clock(c.start);
    clock.Advance(c.ms);
    EXPECT_EQ(Format(clock.Now()), c.expected);
    EXPECT_EQ(clock.elapsed_ms(), c.ms);
  }
  // Milliseconds below a hundredth add up.
  FakeClock clock({1991, 6, 1, 6, 0, 0, 0, 0});
  // Three times 4 ms is 12 ms: one hundredth shows and 2 ms are carried along.
  for (int i = 0; i < 3; ++i) clock.Advance(4);
  EXPECT_EQ(clock.Now().hundredths, 1);
}

TEST(FakeClockTest, IdleStepsAndRunsHooks) {
  FakeClock clock;
  std::vector<int64_t> seen;
  clock.AddAdvanceHook([&](int64_t elapsed) { seen.push_back(elapsed); });
  // Idle moves by the smaller of its argument and the step, but by at least 1 ms: 10, then 3, then
  // 1, and 50 after the step is raised. The hook receives the total so far, hence 10, 13, 14 and
  // 64.
  clock.Idle(1000);  // one step of 10 ms
  clock.Idle(3);
  clock.Idle(0);  // still moves, so polling loops end
  clock.set_step_ms(50);
  clock.Idle(1000);
  EXPECT_EQ(seen, (std::vector<int64_t>{10, 13, 14, 64}));
}

TEST(HostClockTest, IdleReturnsOnWakeAndOnReadableFds) {
  Clock& clock = HostClock();
  auto start = std::chrono::steady_clock::now();
  // The join makes sure that Wake has come before Idle starts, so the wake must be remembered and
  // not lost.
  std::thread waker([&] { clock.Wake(); });
  waker.join();
  clock.Idle(10000);  // a pending Wake ends it at once
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int calls = 0;
  // The callback takes the byte out of the pipe; left there, it would keep the descriptor
  // readable.
  clock.WatchFd(fds[0], [&] {
    char c;
    EXPECT_EQ(read(fds[0], &c, 1), 1);
    ++calls;
  });
  ASSERT_EQ(write(fds[1], "k", 1), 1);
  clock.Idle(10000);
  // The descriptor leaves the wait set before it is closed, so the clock never waits on a closed
  // one.
  clock.RemoveWaitFd(fds[0]);
  EXPECT_EQ(calls, 1);
  // Either Idle waiting out its full ten seconds would break this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  close(fds[0]);
  close(fds[1]);
  LocalTime now = HostClock().Now();
  EXPECT_GE(now.hundredths, 0);
  EXPECT_LT(now.hundredths, 100);
}

TEST(KeyDecodeTest, TranslatesBytesToPcKeys) {
  using keys::Char;
  using keys::Extended;
  // CR LF counts as one Enter but two CRs as two. An escape that starts no known form gives Esc,
  // and the bytes after it are read as ordinary keys; a well-formed but unknown sequence is
  // dropped whole.
  struct Case {
    std::string bytes;
    std::vector<Key> keys;
  } cases[] = {
      {"ab\r", {Char('a'), Char('b'), Char(keys::kEnter)}},
      {"x\r\ny\n", {Char('x'), Char(keys::kEnter), Char('y'), Char(keys::kEnter)}},
      {"\r\r", {Char(keys::kEnter), Char(keys::kEnter)}},
      {"\x1bOP", {Extended(keys::kF1)}},
      {"\x1b", {Char(keys::kEsc)}},
      {"\x1bx", {Char(keys::kEsc), Char('x')}},
      {"\x1bOz", {Char(keys::kEsc), Char('O'), Char('z')}},
      {"\x1b[A\x1b[B\x1bOC\x1b[D",
       {Extended(keys::kUp), Extended(keys::kDown), Extended(keys::kRight), Extended(keys::kLeft)}},
      {"\x1b[11~\x1b[15~\x1b[17~\x1b[21~",
       {Extended(keys::kF1), Extended(0x3F), Extended(0x40), Extended(keys::kF10)}},
      {"\x1b[[A\x1b[[E", {Extended(keys::kF1), Extended(0x3F)}},
      {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
       {Extended(keys::kIns), Extended(keys::kDel), Extended(keys::kPgUp), Extended(keys::kPgDn)}},
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~",
       {Extended(keys::kHome), Extended(keys::kEnd), Extended(keys::kHome), Extended(keys::kEnd)}},
      {"\x1b[1;5C", {Extended(keys::kRight)}},  // modifiers ignored
      {"\x1b[99~q", {Char('q')}},               // unknown sequence skipped
      {"\x7f\t", {Char(keys::kBackspace), Char(keys::kTab)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    ScriptedKeyboard kb;
    kb.PushText(c.bytes);
    std::vector<Key> got;
    while (kb.KeyPressed()) got.push_back(kb.ReadKey());
    EXPECT_EQ(got, c.keys);
  }
  // An incomplete sequence waits for more bytes unless the input is complete.
  bool after_cr = false;
  Key k;
  size_t used = 0;
  EXPECT_EQ(DecodeKey("\x1bO", false, &after_cr, &k, &used), DecodeStatus::kNeedMore);
  EXPECT_EQ(DecodeKey("\x1b[1", false, &after_cr, &k, &used), DecodeStatus::kNeedMore);
  // With the input complete, the same two bytes give Esc and use up only one of them, so the O is
  // left for the next call.
  EXPECT_EQ(DecodeKey("\x1bO", true, &after_cr, &k, &used), DecodeStatus::kKey);
  EXPECT_EQ(k, keys::Char(keys::kEsc));
  EXPECT_EQ(used, 1u);
}

TEST(KeyboardTest, EndOfScriptedKeysEndsTheProgram) {
  TestPlatform tp;
  tp.keyboard().PushText("5\r");
  int code = RunProgram([&]() -> int {
    tp.screen().Write("Node Address: ");
    EXPECT_EQ(tp.keyboard().ReadKey(), keys::Char('5'));
    EXPECT_EQ(tp.keyboard().ReadKey(), keys::Char(keys::kEnter));
    // The script is used up here, so ReadKey does not return: it ends the program with 99 and the
    // return below is not reached.
    tp.keyboard().ReadKey();
    return 0;
  });
  EXPECT_EQ(code, 99);
  EXPECT_EQ(tp.output(), "Node Address: \nInput ended.\n");
}

// The host keyboard on piped standard input, in a child process.
TEST(KeyboardDeathTest, PipedInputGivesKeysThenEnds) {
  auto body = [] {
    int fds[2];
    if (pipe(fds) != 0) _exit(1);
    (void)!write(fds[1], "a\x1bOP\r\n", 6);
    // With the write end closed, the reader meets the end of input after the six bytes instead of
    // waiting.
    close(fds[1]);
    dup2(fds[0], STDIN_FILENO);
    dup2(STDERR_FILENO, STDOUT_FILENO);  // the screen's lines reach the matcher
    char arg0[] = "KEYS";
    char* argv[] = {arg0, nullptr};
    Platform& p = MakeHostPlatform(1, argv);
    // Codes 1 to 3 tell which step went wrong; 99 comes from the last ReadKey, which must not
    // return.
    _exit(RunProgram([&]() -> int {
      Key expected[] = {keys::Char('a'), keys::Extended(keys::kF1), keys::Char(keys::kEnter)};
      for (Key e : expected) {
        if (p.keyboard->ReadKey() != e) return 1;
      }
      p.clock->Idle(20);  // an ended input is out of the wait set
      if (p.keyboard->KeyPressed()) return 2;
      p.keyboard->ReadKey();
      return 3;
    }));
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(99), "Input ended\\.");
}

}  // namespace
}  // namespace qp

namespace qp {
namespace {

// The host keyboard on a terminal: raw mode while keys are read, escape
// sequences as PC keys, and the terminal's modes back when the program ends.
TEST(KeyboardDeathTest, TerminalKeysInRawModeAndModesRestored) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  // The keys are queued before the child changes the terminal's mode, so the change to raw mode
  // must not discard waiting input.
  ASSERT_EQ(write(master, "\x1b[Az\x1b", 5), 5);
  auto body = [slave] {
    dup2(slave, STDIN_FILENO);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    char arg0[] = "KEYS";
    char* argv[] = {arg0, nullptr};
    Platform& p = MakeHostPlatform(1, argv);
    _exit(RunProgram([&]() -> int {
      if (p.keyboard->ReadKey() != keys::Extended(keys::kUp)) return 1;
      termios t;
      tcgetattr(STDIN_FILENO, &t);
      // Line input and echo must both be off once keys are being read.
      if (t.c_lflag & (ICANON | ECHO)) return 2;
      if (p.keyboard->ReadKey() != keys::Char('z')) return 3;
      // Nothing follows this escape, so it can be told from the start of a sequence only by
      // waiting.
      if (p.keyboard->ReadKey() != keys::Char(keys::kEsc)) return 4;  // after a pause
      return 7;
    }));
  };
  // 7 is returned only if all steps pass; 1 to 4 name the one that failed.
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(7), "");
  termios after;
  // The parent's descriptor refers to the same terminal, so it sees the modes that the child left
  // behind.
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_TRUE(after.c_lflag & ICANON);
  EXPECT_TRUE(after.c_lflag & ECHO);
  close(slave);
  close(master);
}

}  // namespace
}  // namespace qp
