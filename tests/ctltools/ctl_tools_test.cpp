/*
 * Runs the two control file tools in process and compares their exit codes and printed text. Tests
 * build a SystemControl, turn it into bytes and hand these to RunTool, which places them as
 * NETMAIL.SYS in a fresh directory, runs the program body on a test platform and strips the banner
 * from the captured output. One tool answers through its exit code, the other prints the record's
 * fields. The last test compares the committed sample with the record built in code.
 */
#include "ctltools/ctl_tools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "platform/runtime.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace qp {
namespace {

std::string BytesOf(const SystemControl& c) {
  return std::string(reinterpret_cast<const char*>(c.bytes().data()), c.bytes().size());
}

SystemControl WithProtocol(std::string_view protocol, uint16_t function) {
  SystemControl c;
  c.SetProtocol(protocol);
  c.SetFunction(function);
  return c;
}

// Runs a program body under a test platform in a fresh directory holding
// `sys` as NETMAIL.SYS ("" for none).
struct ProgramRun {
  int exit_code = -1;
  std::string output;  // everything after the banner's three lines
  int opens = 0;       // files opened
};

// The order matters: the file is written first, Reset then clears the fault counters so that opens
// belongs to this run alone, and the screen is flushed before its output is read.
ProgramRun RunTool(int (*body)(Platform&), std::vector<std::string> params, const std::string& sys,
                   std::vector<std::string> env = {}) {
  testing::CurrentTempDir dir;
  if (!sys.empty()) dir.Write("NETMAIL.SYS", sys);
  TestPlatform tp(std::move(params), std::move(env));
  tp.platform().args.program_path = "/opt/qp/queryctl";
  dosfs::faults::Reset();
  ProgramRun run;
  run.exit_code = RunProgram([&] { return body(tp.platform()); });
  run.opens = dosfs::faults::Count(dosfs::faults::Op::kOpen);
  tp.screen().Flush();
  std::string out = tp.output();
  // Moves pos past the third line end; with fewer lines the search hits npos and the output
  // becomes empty.
  size_t pos = 0;
  for (int line = 0; line < 3 && pos != std::string::npos; ++line) {
    pos = out.find('\n', pos);
    if (pos != std::string::npos) ++pos;
  }
  run.output = pos == std::string::npos ? std::string() : out.substr(pos);
  return run;
}

// Switch names match whole and in either case, so /PROT does nothing and returns 0; protocol wins
// over function whatever their order. Usage needs an empty command line or ? as the first
// parameter.
TEST(QueryCtlTest, ExitCodesAndLines) {
  const std::string kUsage = "Usage:\n\n    queryctl [/PROTOCOL] [/FUNCTION]\n\n";
  struct Case {
    std::vector<std::string> params;
    std::string sys;  // NETMAIL.SYS contents, "" for none
    int exit_code;
    std::string output;
  };
  // 300 does not fit an exit code of one byte, so /F prints 300 and returns 300 - 256 = 44.
  const std::string z300 = BytesOf(WithProtocol("Z", 300));
  // With /P the exit code is the first protocol character less 64: Z is 90 - 64 = 26, G is 7, a is
  // 97 - 64 = 33, while 1, @ and an empty protocol give 0. BiM counts by its B alone.
  const Case kCases[] = {
      {{"/p"}, z300, 26, "Protocol Selected: Z [26]\n"},
      {{"/PROTOCOL"}, BytesOf(WithProtocol("G", 0)), 7, "Protocol Selected: G [7]\n"},
      {{"/Protocol"}, BytesOf(WithProtocol("BiM", 0)), 2, "Protocol Selected: BiM [2]\n"},
      {{"/PROT"}, z300, 0, ""},
      {{"/F", "/P"}, BytesOf(WithProtocol("P", 3)), 16, "Protocol Selected: P [16]\n"},
      {{"/FUNCTION", "/PROTOCOL"}, z300, 26, "Protocol Selected: Z [26]\n"},
      {{"/f"}, z300, 44, "Function Selected: 300\n"},
      {{"/FUNCTION"}, BytesOf(WithProtocol("Z", 2)), 2, "Function Selected: 2\n"},
      {{"/FUNC"}, z300, 0, ""},
      {{"x"}, z300, 0, ""},
      {{"x", "?"}, z300, 0, ""},
      {{"/P"}, BytesOf(WithProtocol("", 0)), 0, "Protocol Selected:  [0]\n"},
      {{"/P"}, BytesOf(WithProtocol("1", 0)), 0, "Protocol Selected: 1 [0]\n"},
      {{"/P"}, BytesOf(WithProtocol("@", 0)), 0, "Protocol Selected: @ [0]\n"},
      {{"/P"}, BytesOf(WithProtocol("a", 0)), 33, "Protocol Selected: a [33]\n"},
      {{"/P"}, "", 99, "\n\a\aUnable to read NETMAIL.SYS!\n"},
      {{"/F"}, z300.substr(0, 499), 99, "\n\a\aUnable to read NETMAIL.SYS!\n"},
      {{}, z300, 99, kUsage},
      {{"?"}, z300, 99, kUsage},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(::testing::PrintToString(k.params));
    ProgramRun run = RunTool(QueryCtlMain, k.params, k.sys);
    EXPECT_EQ(run.exit_code, k.exit_code);
    EXPECT_EQ(run.output, k.output);
    if (k.output == kUsage) {
      EXPECT_EQ(run.opens, 0);  // usage without reading
    }
  }
}

// Only flags that are set get a line, hence the single one at the end.
TEST(ShowCtlTest, DumpsEveryField) {
  ProgramRun run = RunTool(ShowCtlMain, {}, BytesOf(SampleSystemControl()));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output,
            "Dump of NETMAIL.SYS:\n"
            "\n"
            "  System Id: HUB01\n"
            " Connect Id: NODE07\n"
            " Serial Num: QP001234\n"
            " Start Call: 480\n"
            "System type: H\n"
            "Connect BPS: 9600\n"
            "  Phone Num: (555)555-0107\n"
            "   Password: ********\n"
            "Remote Vers: 1.8\n"
            "   Protocol: Z\n"
            "    Archive: ZIP\n"
            "   Function: 2\n"
            "  Start Run: 492\n"
            "   Msgs Out: 17\n"
            "    Msgs In: 5\n"
            "File Transfer ACTIVE\n");
  // The mask has eight asterisks for an empty password too, so it does not give the length away
  // either.
  EXPECT_EQ(run.output.find("TRUSTNO1"), std::string::npos);
}

// BPS and message counts are unsigned, start call and start run signed: the bytes FF FF read as
// 65535 in the one kind and -1 in the other.
TEST(ShowCtlTest, SignedAndUnsignedNumbersAndAllFlags) {
  SystemControl c;
  c.SetStartCall(-1);
  c.SetConnectBps(65535);
  c.SetStartRun(-32768);
  c.SetMsgsOut(65535);
  c.SetSystemType('N');
  c.SetFileTransferActive(true);
  c.SetActLikeHub(true);
  c.SetBadTimeToCall(true);
  c.bytes()[143] = 0x80;  // any non-zero byte is true
  ProgramRun run = RunTool(ShowCtlMain, {}, BytesOf(c));
  EXPECT_NE(run.output.find(" Start Call: -1\nSystem type: N\nConnect BPS: 65535\n"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("  Start Run: -32768\n   Msgs Out: 65535\n"), std::string::npos);
  EXPECT_TRUE(
      run.output.ends_with("    Msgs In: 0\nFile Transfer ACTIVE\nAct like a Hub ACTIVE\nBad time "
                           "to call for files!\n"));
}

// Each control byte becomes one dot and the rest stays: escape, [2J, CR, LF, X and BEL show as
// .[2J..X. with the length unchanged.
TEST(ShowCtlTest, ControlBytesInFieldsDoNotReachTheScreen) {
  SystemControl c;
  c.SetConnectId("\x1b[2J\r\nX\a");
  c.SetSystemType('\x1b');
  c.SetProtocol("\x07Z");
  ProgramRun run = RunTool(ShowCtlMain, {}, BytesOf(c));
  EXPECT_NE(run.output.find(" Connect Id: .[2J..X.\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("System type: .\n"), std::string::npos);
  EXPECT_NE(run.output.find("   Protocol: .Z\n"), std::string::npos);
  EXPECT_EQ(run.output.find_first_of("\x1b\a"), std::string::npos);

  // The first protocol byte is 7, below 64, so the exit code is 0 as for a digit.
  run = RunTool(QueryCtlMain, {"/P"}, BytesOf(c));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, "Protocol Selected: .Z [0]\n");
}

// An unreadable file is no error for this tool: it prints the empty record and returns 0. The
// heading still names the file that was tried, and a file one byte short must contribute none of
// its bytes.
TEST(ShowCtlTest, UnreadableFileShowsTheClearedRecord) {
  const std::string kCleared = "  System Id: \n Connect Id: \n Serial Num: \n Start Call: 0\n";
  const std::string kTail =
      "Connect BPS: 0\n  Phone Num: \n   Password: ********\nRemote Vers: \n   Protocol: \n"
      "    Archive: \n   Function: 0\n  Start Run: 0\n   Msgs Out: 0\n    Msgs In: 0\n";
  struct Case {
    std::string name;
    std::string sys;
    std::vector<std::string> env;
    std::string file_name;
  };
  const Case kCases[] = {
      {"missing", "", {}, "NETMAIL.SYS"},
      {"short", std::string(499, '\x05'), {}, "NETMAIL.SYS"},
      {"SYSTEM elsewhere", "", {"SYSTEM=c:\\mail\\node.sys"}, "C:\\MAIL\\NODE.SYS"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    ProgramRun run = RunTool(ShowCtlMain, {}, k.sys, k.env);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.output.starts_with("Dump of " + k.file_name + ":\n\n" + kCleared))
        << run.output;
    EXPECT_TRUE(run.output.ends_with(kTail)) << run.output;
    // The type is a NUL here and shows as a blank, behind the one that follows the colon.
    EXPECT_NE(run.output.find("\nSystem type:  \n"), std::string::npos);
  }
}

// samples/ctltools/NETMAIL.SYS is the sample record; QP_UPDATE_SAMPLES=1
// rewrites it after a change to SampleSystemControl.
TEST(SampleTest, CommittedSampleIsTheSampleRecord) {
  const std::string path = std::string(QP_SOURCE_DIR) + "/samples/ctltools/NETMAIL.SYS";
  const std::string expected = BytesOf(SampleSystemControl());
  if (const char* update = std::getenv("QP_UPDATE_SAMPLES"); update && std::string(update) == "1") {
    // The temporary stream closes at the end of this statement, so the read below sees the
    // rewritten file.
    std::ofstream(path, std::ios::binary) << expected;
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.size(), 500u);
  EXPECT_EQ(bytes, expected);
}

}  // namespace
}  // namespace qp
