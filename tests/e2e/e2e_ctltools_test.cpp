// queryctl and showctl run as a batch file runs them: piped output, exit
// codes, SYSTEM, and a screen that cannot be written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_runner.h"

namespace qp::e2e {
namespace {

// Binary mode keeps every byte of the sample as stored. If the file cannot be opened, the result
// is an empty string rather than an error, so a wrong sample path shows up only in the
// expectations that follow.
std::string SampleSys() {
  std::ifstream in(std::string(QP_SOURCE_DIR) + "/samples/ctltools/NETMAIL.SYS", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits at '\n' only, so a '\r' stays at the end of its line, and a final newline adds no empty
// last element: "a\r\n\r\n" gives "a\r" and "\r".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

// The run's working directory is the temporary one, so a bare NETMAIL.SYS is looked up there and a
// test can check there for ERROR.ERR.
RunOptions In(const TempDir& dir, std::vector<std::string> args = {},
              std::vector<std::string> env = {}) {
  RunOptions options;
  options.args = std::move(args);
  options.env = std::move(env);
  options.cwd = dir.path();
  return options;
}

// On Linux, /dev/full opens normally but fails every write with "no space left", so the error
// arises while printing, not at startup.
RunOptions ToDevFull(const TempDir& dir, std::vector<std::string> args = {}) {
  RunOptions options = In(dir, std::move(args));
  options.stdout_path = "/dev/full";
  return options;
}

TEST(CtlToolsE2eTest, QueryCtlExitCodesForTheSample) {
  struct Case {
    std::vector<std::string> args;
    bool with_file;
    int exit_code;
    std::string line;  // a line the output holds
  };
  // With both switches given, the protocol decides the exit code even though /F comes first. The
  // unknown argument "x" yields 0, and its expected line is just the heading that every case
  // prints.
  const Case kCases[] = {
      {{"/P"}, true, 26, "Protocol Selected: Z [26]"},
      {{"/protocol"}, true, 26, "Protocol Selected: Z [26]"},
      {{"/F"}, true, 2, "Function Selected: 2"},
      {{"/F", "/P"}, true, 26, "Protocol Selected: Z [26]"},
      {{"x"}, true, 0, "Quillpost Mail Network Software"},
      {{}, true, 99, "    queryctl [/PROTOCOL] [/FUNCTION]"},
      {{"?"}, false, 99, "Usage:"},
      {{"/P"}, false, 99, "\a\aUnable to read NETMAIL.SYS!"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(::testing::PrintToString(k.args));
    TempDir dir;
    if (k.with_file) dir.Write("NETMAIL.SYS", SampleSys());
    RunResult r = e2e::Run(ProgramPath("queryctl"), In(dir, k.args));
    EXPECT_EQ(r.exit_code, k.exit_code) << r.out << r.err;
    auto lines = Lines(r.out);
    // Stops the case here when output is too short, since the indexing below would run past the
    // end.
    ASSERT_GE(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], "QueryCtl - Reads System Control File [NETMAIL.SYS] V1.8");
    EXPECT_EQ(lines[1], "Quillpost Mail Network Software");
    // Compares whole lines, so leading spaces and the two bell characters count.
    EXPECT_NE(std::find(lines.begin(), lines.end(), k.line), lines.end()) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);  // plain text on a pipe
    // Exit codes such as 26 and 99 are ordinary results here and leave no error report.
    EXPECT_FALSE(dir.Exists("ERROR.ERR"));
  }
}

TEST(CtlToolsE2eTest, SystemNamesTheControlFile) {
  TempDir dir;
  dir.Write("ctl/node.sys", SampleSys());
  RunResult r = e2e::Run(ProgramPath("showctl"), In(dir, {}, {"SYSTEM=ctl\\node.sys"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\nDump of CTL\\NODE.SYS:\n\n  System Id: HUB01\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n   Password: ********\n"), std::string::npos);
  EXPECT_EQ(r.out.find("TRUSTNO1"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("    Msgs In: 5\nFile Transfer ACTIVE\n")) << r.out;

  // A DOS drive letter maps through QP_DRIVE_x.
  TempDir other;
  // The file lies under dir while the program runs in other, so it can be found only through the
  // drive mapping.
  dir.Write("mail/node.sys", SampleSys());
  r = e2e::Run(ProgramPath("queryctl"),
               In(other, {"/f"}, {"QP_DRIVE_C=" + dir.path(), "SYSTEM=c:\\mail\\node.sys"}));
  EXPECT_EQ(r.exit_code, 2) << r.out;
  EXPECT_NE(r.out.find("\nFunction Selected: 2\n"), std::string::npos) << r.out;
}

TEST(CtlToolsE2eTest, HostileControlFilesNeverCrash) {
  std::string junk;
  // As 131 is odd, the sequence (7, 138, 13, ...) passes through all 256 byte values before
  // repeating.
  for (int i = 0; i < 20000; ++i) junk += static_cast<char>((i * 131 + 7) & 0xFF);
  const std::string kFiles[] = {"", "short", junk, std::string(3000, '\n')};
  for (const auto& bytes : kFiles) {
    SCOPED_TRACE(bytes.size());
    TempDir dir;
    dir.Write("NETMAIL.SYS", bytes);
    RunResult show = e2e::Run(ProgramPath("showctl"), In(dir));
    EXPECT_EQ(show.exit_code, 0) << show.err;
    RunResult query = e2e::Run(ProgramPath("queryctl"), In(dir, {"/P"}));
    EXPECT_FALSE(query.timed_out);
    // No exact code is asked for, because /P derives it from the control file's contents.
    EXPECT_GE(query.exit_code, 0);
    EXPECT_FALSE(dir.Exists("ERROR.ERR"));
  }
}

TEST(CtlToolsE2eTest, UnwritableScreenEndsWithDiskWriteError) {
  TempDir dir;
  dir.Write("NETMAIL.SYS", SampleSys());
  const std::string program = ProgramPath("showctl");
  RunResult r = e2e::Run(program, ToDevFull(dir));
  EXPECT_EQ(r.exit_code, 101) << r.err;
  EXPECT_FALSE(r.timed_out);
  auto lines = Lines(dir.Read("ERROR.ERR"));
  ASSERT_EQ(lines.size(), 4u) << dir.Read("ERROR.ERR");
  EXPECT_TRUE(lines[0].starts_with(program + " ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("Runtime error 101 at location ")) << lines[1];
  EXPECT_EQ(lines[2], "I/O ERROR: Disk write error\r");
  EXPECT_EQ(lines[3], "\r");

  // A second failure adds its report after the first.
  r = e2e::Run(ProgramPath("queryctl"), ToDevFull(dir, {"/P"}));
  EXPECT_EQ(r.exit_code, 101);
  // Same directory as before: four lines from each run make eight, where overwriting would leave
  // four.
  EXPECT_EQ(Lines(dir.Read("ERROR.ERR")).size(), 8u);

  // Nowhere to put the report either: the program still ends with the code.
  TempDir blocked;
  blocked.Write("NETMAIL.SYS", SampleSys());
  // A directory of that name cannot be opened for writing, even by root, whom file permissions
  // would not stop.
  std::filesystem::create_directory(blocked.File("ERROR.ERR"));
  r = e2e::Run(program, ToDevFull(blocked));
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_FALSE(r.timed_out);
}

}  // namespace
}  // namespace qp::e2e
