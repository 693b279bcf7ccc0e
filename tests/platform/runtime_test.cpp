/*
 * Checks how a program ends, and how it starts others and reads its surroundings. RunProgram runs
 * a body, then the termination handlers, newest first, passing them one shared ExitState, and
 * returns the final exit code. Halt, RunError and value() on an error Result all leave the body
 * early by that same route. Signals join it once InstallSignalHandlers has run, which is why those
 * tests use child processes.
 */
#include "platform/runtime.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "platform/env.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/result.h"
#include "support/test_platform.h"

namespace qp {
namespace {

TEST(RuntimeTest, HandlersRunNewestFirstWithTheExitCode) {
  std::string trace;
  int code = RunProgram([&] {
    for (char id : {'1', '2', '3'}) {
      AddTerminationHandler([&trace, id](ExitState& s) {
        trace += id;
        trace += std::to_string(s.exit_code) + (s.has_failure_location ? "L " : " ");
        EXPECT_TRUE(Terminating());
      });
    }
    return 4;
  });
  EXPECT_EQ(code, 4);
  // Each handler adds its id and then the exit code: "34" is handler 3 seeing code 4. No "L"
  // follows, because a plain return has no failure location.
  EXPECT_EQ(trace, "34 24 14 ");
  EXPECT_FALSE(Terminating());
  // The handlers are gone afterwards.
  trace.clear();
  // A second run with no handlers of its own shows that handlers last for one run; any left over
  // would write to the trace.
  EXPECT_EQ(RunProgram([] { return 0; }), 0);
  EXPECT_EQ(trace, "");
}

// Calls itself until depth is 0, so that Halt has several frames to leave behind before RunProgram
// gets control back.
[[noreturn]] void HaltDeepDown(int depth, int code) {
  if (depth == 0) Halt(code);
  HaltDeepDown(depth - 1, code);
}

TEST(RuntimeTest, HaltAndRunErrorEndTheProgram) {
  struct Case {
    std::function<int()> body;
    // An exit code is one byte: Halt(300) ends with 300 & 0xFF = 44.
    int code;
    bool location;
  } cases[] = {
      {[]() -> int { HaltDeepDown(5, 99); }, 99, false},
      {[]() -> int { Halt(300); }, 300 & 0xFF, false},
      {[]() -> int { RunError(101); }, 101, true},
      {[]() -> int { RunErrorAt(2, 0x12345678); }, 2, true},
  };
  for (const Case& c : cases) {
    ExitState seen;
    int code = RunProgram([&] {
      // The state is copied out, since it can be checked only after RunProgram has returned.
      AddTerminationHandler([&seen](ExitState& s) { seen = s; });
      return c.body();
    });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(seen.has_failure_location, c.location);
  }
}

TEST(RuntimeTest, ValueOfAnErrorResultEndsTheProgramWithItsErrorNumber) {
  ExitState seen;
  EXPECT_EQ(RunProgram([&] {
              AddTerminationHandler([&](ExitState& s) { seen = s; });
              const Result<std::string> good(std::string("ok"));
              // Returns 1 if the good result misbehaves, which cannot be mistaken for the expected
              // 5.
              if (good.value() != "ok" || good->size() != 2) return 1;
              Result<std::string> bad = Result<std::string>::Error(5);
              return static_cast<int>(bad->size());  // never reached
            }),
            5);
  EXPECT_TRUE(seen.has_failure_location);
}

TEST(RuntimeTest, FailureLocationSplitsTheCodeAddress) {
  ExitState seen;
  RunProgram([&]() -> int {
    AddTerminationHandler([&seen](ExitState& s) { seen = s; });
    RunErrorAt(200, 0x12345678);  // outside every module: taken as it is
  });
  // The upper 16 bits of the address become the segment and the lower 16 the offset.
  EXPECT_EQ(seen.failure_segment, 0x1234);
  EXPECT_EQ(seen.failure_offset, 0x5678);
}

// The newest handler runs first and its Halt(7) replaces the code 5. The older handler still runs
// and sees 7, so one handler that halts cannot keep the others from cleaning up.
TEST(RuntimeTest, HaltInsideAHandlerEndsOnlyThatHandler) {
  std::string trace;
  int code = RunProgram([&]() -> int {
    AddTerminationHandler([&](ExitState& s) { trace += "first:" + std::to_string(s.exit_code); });
    AddTerminationHandler([&](ExitState& s) {
      trace += "second ";
      Halt(7);
    });
    RunError(5);
  });
  EXPECT_EQ(trace, "second first:7");
  EXPECT_EQ(code, 7);
}

TEST(RuntimeTest, ClearedLocationStaysCleared) {
  int code = RunProgram([]() -> int {
    AddTerminationHandler([](ExitState& s) { EXPECT_FALSE(s.has_failure_location); });
    // Added last and therefore run first: it clears the flag before the handler above looks at it.
    // The exit code stays 150.
    AddTerminationHandler([](ExitState& s) { s.has_failure_location = false; });
    RunError(150);
  });
  EXPECT_EQ(code, 150);
}

using RuntimeDeathTest = ::testing::Test;

// A real division by zero and a real null access (the undefined-behaviour
// sanitizer would report them before the CPU does).
__attribute__((noinline, no_sanitize("undefined"))) int Fault(int which) {
  // volatile keeps the compiler from working out the result or dropping the access, so the fault
  // really happens at run time.
  if (which == 0) {
    volatile int zero = 0;
    return 10 / zero;
  }
  volatile int* null_pointer = nullptr;
  return *null_pointer;
}

void FaultBody(int which) {
  InstallSignalHandlers();
  // _exit ends the child with the code of RunProgram and skips the exit work of the test program
  // it was forked from. The handler prints to stderr because that is the stream EXPECT_EXIT
  // matches.
  _exit(RunProgram([which]() -> int {
    AddTerminationHandler([](ExitState& s) {
      fprintf(stderr, "handler code=%d location=%d\n", s.exit_code, s.has_failure_location);
    });
    return Fault(which);
  }));
}

TEST(RuntimeDeathTest, FaultSignalsBecomeRunTimeErrors) {
  EXPECT_EXIT(FaultBody(0), ::testing::ExitedWithCode(200), "handler code=200 location=1");
  EXPECT_EXIT(FaultBody(1), ::testing::ExitedWithCode(216), "handler code=216 location=1");
}

TEST(RuntimeDeathTest, InterruptSignalHaltsAtTheNextWait) {
  auto body = [] {
    InstallSignalHandlers();
    _exit(RunProgram([]() -> int {
      AddTerminationHandler([](ExitState& s) { fprintf(stderr, "ended %d\n", s.exit_code); });
      // The signal is only noted, so raise returns and the next line prints. CheckInterrupt then
      // ends the program with 255, and the order of the two texts in stderr proves it.
      raise(SIGINT);
      fprintf(stderr, "still running ");
      CheckInterrupt();
      return 0;
    }));
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(255), "still running ended 255");
}

}  // namespace
}  // namespace qp

namespace qp {
namespace {

TEST(ProcessTest, RunsProgramsWithLiteralArguments) {
  TestPlatform tp({}, {"PATH=/usr/bin:/bin"});
  // No shell between us and the program: ";" and "$" reach it as they are.
  EXPECT_EQ(RunHostProcess("test", {"a;$HOME", "=", "a;$HOME"}), 0);
  EXPECT_EQ(RunHostProcess("test", {"a", "=", "b"}), 1);
  // -1 means the program could not be started, which keeps it apart from an exit code such as the
  // 1 above.
  EXPECT_EQ(RunHostProcess("no-such-program-here", {}), -1);
  EXPECT_EQ(RunHostProcess("/bin/sh", {"-c", "exit 42"}), 42);
  EXPECT_NE(FindOnPath("test"), "");
  EXPECT_EQ(FindOnPath("no-such-program-here"), "");
  // A run of blanks counts as one separator, and blanks at either end yield no empty parts.
  EXPECT_EQ(SplitAtBlanks("  /BUILD  /NOSCREEN x "),
            (std::vector<std::string>{"/BUILD", "/NOSCREEN", "x"}));
  EXPECT_TRUE(SplitAtBlanks("   ").empty());
}

TEST(EnvironmentTest, GetSetAndArgs) {
  Environment env({"CONFIG=C:\\QP\\NETMAIL.CNF", "EMPTY=", "PATHX=1"});
  EXPECT_EQ(env.Get("CONFIG").value(), "C:\\QP\\NETMAIL.CNF");
  // A variable set to nothing is present with an empty value, unlike a missing one, which has no
  // value at all.
  EXPECT_EQ(env.Get("EMPTY").value(), "");
  EXPECT_FALSE(env.Get("PATH").has_value());  // not a prefix match
  EXPECT_FALSE(env.Get("config").has_value());
  EXPECT_EQ(env.GetOr("SYSTEM", "NETMAIL.SYS"), "NETMAIL.SYS");
  env.Set("EMPTY", "now");
  env.Set("NEW", "1");
  // Set changes an existing entry in its place and adds a new one at the end, so the order of the
  // entries is kept.
  EXPECT_EQ(env.entries(), (std::vector<std::string>{"CONFIG=C:\\QP\\NETMAIL.CNF", "EMPTY=now",
                                                     "PATHX=1", "NEW=1"}));
  // Writable arrays and a final null pointer, as main receives them. The first argument becomes
  // the program path and only the rest are parameters.
  char a0[] = "UPDATE", a1[] = "/build";
  char* argv[] = {a0, a1, nullptr};
  ProgramArgs args = ProgramArgs::FromMain(2, argv);
  EXPECT_EQ(args.program_path, "UPDATE");
  EXPECT_EQ(args.params, std::vector<std::string>{"/build"});
}

}  // namespace
}  // namespace qp
