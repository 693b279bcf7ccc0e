// PruneDup as an operator runs it: a CRC database made by crcgen, trimmed by
// prunedup in its directory, then checked by crccheck.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/program_runner.h"

namespace qp::e2e {
namespace {

// Drives the trimming tool through complete, refused, failed and interrupted runs, using two
// companion tools to create the database and judge its state. Tool runs one named program to
// completion in the test's directory, so successive calls share the CRC files there, while an
// environment setting lasts for one call only. A test generates a database first, then trims it,
// then checks it. The signal test forks by hand, since it must act while the program is still
// running. The last test leaves trimming aside and gives the checker files damaged on purpose.
RunResult Tool(const std::string& name, std::vector<std::string> args, const TempDir& dir,
               std::vector<std::string> env = {}) {
  RunOptions o;
  o.args = std::move(args);
  o.cwd = dir.path();
  o.env = std::move(env);
  return Run(ProgramPath(name), o);
}

TEST(PruneDupE2e, TrimsAGeneratedDatabaseToAValidSmallerOne) {
  TempDir dir;
  RunResult gen = Tool("crcgen",
                       {"--dir", dir.path(), "--records", "3000", "--deleted", "5", "--duplicates",
                        "3", "--seed", "7"},
                       dir);
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  ASSERT_EQ(Tool("crccheck", {"--dir", dir.path()}, dir).exit_code, 0);
  // Taken before the trim, because afterwards CRC.DAT is the smaller file and the old contents
  // should survive only as CRC.BAK.
  const std::string original = dir.Read("CRC.DAT");

  RunResult run = Tool("prunedup", {"2000"}, dir);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("PruneDup - Trim CRC data base V1.8"), std::string::npos);
  EXPECT_NE(run.out.find("Records available: 3001\nRenaming files.\nCopying last 2000 records...\n"
                         "Rebuilding index... Please wait!\nOperation complete.\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);  // plain text on a pipe
  EXPECT_EQ(dir.Read("CRC.BAK"), original);
  // CRC.SAV is present after an interrupted trim, so its absence here shows that this one ran to
  // its end.
  EXPECT_FALSE(dir.Exists("CRC.SAV"));

  RunResult check = Tool("crccheck", {"--dir", dir.path()}, dir);
  EXPECT_EQ(check.exit_code, 0) << check.out;
  EXPECT_NE(check.out.find("OK"), std::string::npos);
  // Every kept record is in use and indexed once: deleted ones and later
  // duplicates are gone (reported in CRC.MSG when there were any).
  EXPECT_NE(check.out.find(" free\n"), std::string::npos);
  EXPECT_NE(check.out.find("0 records share an indexed CRC"), std::string::npos) << check.out;
}

TEST(PruneDupE2e, UsageAndMissingDatabase) {
  TempDir dir;
  RunResult none = Tool("prunedup", {}, dir);
  EXPECT_EQ(none.exit_code, 2);  // no CRC.DAT: through the error handler
  EXPECT_TRUE(dir.Exists("ERROR.ERR"));

  // Without --dir the database goes to the current directory.
  ASSERT_EQ(Tool("crcgen", {"--records", "10"}, dir).exit_code, 0);
  ASSERT_TRUE(dir.Exists("CRC.DAT"));
  // The same empty command line ended with 2 while CRC.DAT was missing. With a database in place
  // it gets as far as the usage text and ends with 99.
  RunResult usage = Tool("prunedup", {}, dir);
  EXPECT_EQ(usage.exit_code, 99);
  EXPECT_NE(usage.out.find("USAGE:\n\n    PRUNEDUP NumberToKeep"), std::string::npos);
  // Asks for 11 records from a database generated with 10, one more than were made.
  RunResult too_many = Tool("prunedup", {"11"}, dir);
  EXPECT_EQ(too_many.exit_code, 99);
  EXPECT_NE(too_many.out.find("Not enough records are available to trim!"), std::string::npos);
}

TEST(PruneDupE2e, InjectedRenameFailureLeavesTheDatabaseAloneUntilTheNextRun) {
  TempDir dir;
  ASSERT_EQ(Tool("crcgen", {"--dir", dir.path(), "--records", "100"}, dir).exit_code, 0);
  const std::string original = dir.Read("CRC.DAT");
  // Rename 1 puts the journal in place; 2 is CRC.DAT over CRC.BAK.
  RunResult run = Tool("prunedup", {"50"}, dir, {"QP_FAULT=rename:2:5"});
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.out.find("Could not rename CRC.DAT to CRC.BAK!"), std::string::npos) << run.out;
  EXPECT_EQ(dir.Read("CRC.DAT"), original);
  EXPECT_EQ(Tool("crccheck", {"--dir", dir.path()}, dir).exit_code, 0);
  // This run gets no QP_FAULT, so its renames work. The journal left by the first run is what lets
  // it report the interrupted trim as finished.
  RunResult again = Tool("prunedup", {"50"}, dir);
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_NE(again.out.find("Interrupted trim to 50 records finished."), std::string::npos);
  EXPECT_EQ(Tool("crccheck", {"--dir", dir.path()}, dir).exit_code, 0);
}

TEST(PruneDupE2e, SignalDuringTheRebuildEndsThroughTheEngineAndTheNextRunFinishes) {
  TempDir dir;
  ASSERT_EQ(Tool("crcgen", {"--dir", dir.path(), "--records", "300000"}, dir).exit_code, 0);
  // Counts the signals that arrived during a rebuild. A run that finishes first proves nothing and
  // is skipped, so the test needs at least one real catch among the three signals.
  int caught = 0;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    // A small page pool makes the rebuild long enough to be caught in it.
    dir.Write("screen.txt", "");  // not the last run's lines
    // Run hands back a finished result, which is too late to send a signal, so the child is
    // started directly and its pid kept.
    const pid_t pid = fork();
    if (pid == 0) {
      // _exit ends the child without running the test program's exit handlers or flushing its
      // copied output buffers. The codes 120 and 121 differ from the 0 and 255 handled below.
      if (chdir(dir.path().c_str()) != 0) _exit(120);
      int out = open("screen.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      setenv("QP_PAGE_POOL_KB", "100", 1);
      const std::string program = ProgramPath("prunedup");
      execl(program.c_str(), program.c_str(), "250000", static_cast<char*>(nullptr));
      _exit(121);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    bool signalled = false;
    auto sent = std::chrono::steady_clock::now();
    // waitpid with WNOHANG returns 0 while the child runs, and its pid once it has ended, which
    // stops the loop with status filled in. The 2000 turns of 5 ms bound the wait at a little over
    // 10 seconds.
    for (int i = 0; i < 2000 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
      if (!signalled && dir.Read("screen.txt").find("Rebuilding") != std::string::npos) {
        // The message is printed as the rebuild starts, so a short pause lets the signal land
        // inside the work and not at its edge.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(pid, sig);
        sent = std::chrono::steady_clock::now();
        signalled = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!signalled || !WIFEXITED(status)) kill(pid, SIGKILL), waitpid(pid, &status, 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    ASSERT_TRUE(signalled);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 0) continue;  // the rebuild ended first
    ++caught;
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_LT(seconds, 3.0);
    // The engine's termination step closed the set: its update mark is clear.
    const std::string header = dir.Read("CRC.DAT").substr(0, 30);
    // The first 30 bytes are the header, the same size as a record, and the mark is its byte 20.
    EXPECT_EQ(header[20], 0);
    EXPECT_TRUE(dir.Exists("CRC.SAV"));
    RunResult again = Tool("prunedup", {"250000"}, dir);
    EXPECT_NE(again.out.find("Interrupted trim to 250000 records finished."), std::string::npos)
        << again.out;
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(Tool("crccheck", {"--dir", dir.path()}, dir).exit_code, 0);
    // The resumed run has cut the database to 250000 records, so a full one is made again to give
    // the next signal a real trim to interrupt.
    ASSERT_EQ(Tool("crcgen", {"--dir", dir.path(), "--records", "300000"}, dir).exit_code, 0);
  }
  EXPECT_GT(caught, 0);
}

TEST(CrcCheckE2e, ReportsDamageInsteadOfCrashing) {
  TempDir dir;
  ASSERT_EQ(
      Tool("crcgen", {"--dir", dir.path(), "--records", "500", "--deleted", "10"}, dir).exit_code,
      0);
  // Both files are kept in memory as good copies, and each case below is built from them, so
  // damage from one case never carries into the next.
  std::string ix = dir.Read("CRC.IX");
  std::string dat = dir.Read("CRC.DAT");
  struct Case {
    const char* what;
    std::string dat, ix;
  } cases[] = {
      {"truncated index", dat, ix.substr(0, ix.size() - 100)},
      {"truncated data", dat.substr(0, dat.size() - 45), ix},
      {"item count 63", dat, ix.substr(0, 812) + std::string("\x3f\x00", 2) + ix.substr(814)},
      {"free list cycle",
       [&] {
         std::string d = dat;
         // The free head's record links back to itself.
         std::string head = d.substr(0, 4);
         // Decodes the low two of the four link bytes, which is enough for a database of 500
         // records. The casts keep bytes above 127 from turning negative. For example, 2c 01 gives
         // 300, and that record starts at 300 * 30 = 9000.
         int32_t n = static_cast<uint8_t>(head[0]) | static_cast<uint8_t>(head[1]) << 8;
         d.replace(static_cast<size_t>(n) * 30, 4, head);
         return d;
       }(),
       ix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir.Write("CRC.DAT", c.dat);
    dir.Write("CRC.IX", c.ix);
    RunResult r = Tool("crccheck", {"--dir", dir.path()}, dir);
    // An exit code of 1 shows that the checker ended by itself with a verdict, even for the
    // looping free list.
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("problem: "), std::string::npos);
    EXPECT_NE(r.out.find("DAMAGED"), std::string::npos);
  }
}

}  // namespace
}  // namespace qp::e2e
