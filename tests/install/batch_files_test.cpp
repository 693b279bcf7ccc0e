/*
 * Checks the generated batch files in two ways: as text returned by BatchText, and as files left
 * on disk by the writer functions. Both use the answers from GoldenSettings and compare with the
 * same golden files, whose bytes hold kStamp, so the disk test has to set its clock to that very
 * moment. The last test makes one file operation fail per case and relies on the writers running
 * in a fixed order, because the fault is chosen by counting operations.
 */
#include "install/batch_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "install_test_support.h"
#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "platform/runtime.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace qp {
namespace {

using testing::CurrentTempDir;

// The time and date the golden files carry. It must agree with the LocalTime set in the disk test,
// or the files written there differ in their stamp.
constexpr std::string_view kStamp = "14:05:33 / 12-19-91";

// The settings the golden files were written for.
InstallSettings GoldenSettings() {
  InstallSettings s;
  s.CurrentDir = "C:\\QP";
  s.CurrentDrive = 'C';
  s.SystemId = "MYBBS";
  s.HubId = "BIGHUB";
  s.HubPhone = "P1-555-0100";
  s.config.BbsDirectory = "D:\\PCB";
  s.BbsDrive = 'D';
  s.BbsCommand = "BOARD.BAT";
  s.TimeOut = 45;
  s.config.ComPort = 2;
  s.ModemType = 'H';
  return s;
}

// Binary mode keeps the CR LF line ends, which the comparison counts as content. A golden file
// that cannot be opened comes back as an empty string.
std::string Golden(const std::string& name) {
  std::ifstream in(std::string(QP_SOURCE_DIR) + "/tests/install/golden/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Names the first line where two texts part, for a readable failure.
std::string FirstDifference(const std::string& want, const std::string& got) {
  size_t line = 1, i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) {
    if (want[i] == '\n') ++line;
    ++i;
  }
  if (i == want.size() && i == got.size()) return "";
  auto line_at = [](const std::string& t, size_t at) {
    size_t b = t.rfind('\n', at == 0 ? 0 : at - 1);
    b = b == std::string::npos ? 0 : b + 1;
    size_t e = t.find('\n', at);
    return "\"" + t.substr(b, e == std::string::npos ? std::string::npos : e - b + 1) + "\"";
  };
  return "line " + std::to_string(line) + ": want " + line_at(want, i) + " got " + line_at(got, i);
}

struct GoldenCase {
  BatchFile file;
  bool wam;
  std::string golden;
};

TEST(BatchText, EveryFileMatchesItsGoldenFileByteForByte) {
  const GoldenCase cases[] = {
      {BatchFile::kEvNode, false, "ev_node.bat"},   {BatchFile::kEvHub, false, "ev_hub.bat"},
      {BatchFile::kAcNode1, false, "ac_node1.bat"}, {BatchFile::kCallSend, false, "callsend.bat"},
      {BatchFile::kBuild, false, "build.bat"},      {BatchFile::kPacket, false, "packet.bat"},
      {BatchFile::kDcHub, false, "dc_hub.bat"},     {BatchFile::kDcHub, true, "dc_hub_wam.bat"},
      {BatchFile::kAcHub, false, "ac_hub.bat"},     {BatchFile::kAcHub, true, "ac_hub_wam.bat"},
      {BatchFile::kDcNode, false, "dc_node.bat"},   {BatchFile::kDcNode, true, "dc_node_wam.bat"},
      {BatchFile::kAcNode2, false, "ac_node2.bat"}, {BatchFile::kAcNode2, true, "ac_node2_wam.bat"},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.golden);
    InstallSettings s = GoldenSettings();
    s.WamInterface = c.wam;
    const std::string want = Golden(c.golden);
    // An empty text means the golden file was not read, so stop before comparing.
    ASSERT_FALSE(want.empty());
    const std::string got = BatchText(c.file, s, "CALL", kStamp);
    EXPECT_EQ(FirstDifference(want, got), "");
    EXPECT_TRUE(got.ends_with("\r\n"));
  }
}

TEST(BatchText, WamChoiceSwapsOnlyTheMarkedCalls) {
  InstallSettings s = GoldenSettings();
  const std::string plain = BatchText(BatchFile::kDcHub, s, "CALL", kStamp);
  s.WamInterface = true;
  const std::string wam = BatchText(BatchFile::kDcHub, s, "CALL", kStamp);
  EXPECT_EQ(plain.find("MESHKIT"), std::string::npos);
  EXPECT_EQ(wam.find("POSTKIT"), std::string::npos);
  EXPECT_EQ(wam.find("UPDATE /"), std::string::npos);
  EXPECT_EQ(wam.find("        UPDATE\r\n"), std::string::npos);
  for (std::string_view kept : {"AXLEKIT /EXTRACT", "PACKAGE PKZIP.EXE", "COMPLETE /B"}) {
    EXPECT_NE(wam.find(kept), std::string::npos) << kept;
  }
}

TEST(BatchText, CallPrefixFollowsTheDosVersion) {
  // The high byte is the major version and the low byte the minor one: 0x031E is DOS 3.30, the
  // first with CALL. Older versions need a second command interpreter to run a batch file and come
  // back.
  EXPECT_EQ(CallPrefix(0x031E), "CALL");
  EXPECT_EQ(CallPrefix(0x0500), "CALL");
  EXPECT_EQ(CallPrefix(0x0314), "%COMSPEC% /C");  // DOS 3.20
  const InstallSettings s = GoldenSettings();
  for (BatchFile f :
       {BatchFile::kEvNode, BatchFile::kEvHub, BatchFile::kAcNode1, BatchFile::kCallSend}) {
    SCOPED_TRACE(std::string(BatchFileName(f)));
    const std::string text = BatchText(f, s, CallPrefix(0x0314), kStamp);
    EXPECT_NE(text.find("    %COMSPEC% /C "), std::string::npos);
    // The blank matters: the name CALLSEND.BAT may stand in the text and is no CALL command.
    EXPECT_EQ(text.find("CALL "), std::string::npos);
  }
}

TEST(BatchText, EventFileChangesToTheInstallDirectory) {
  InstallSettings s = GoldenSettings();
  const std::string text = BatchText(BatchFile::kEvHub, s, "CALL", kStamp);
  // The drive is changed before the directory because CD does not switch drives. The last two
  // words are SystemId and TimeOut.
  EXPECT_NE(text.find("REM\r\n    C:\r\n    CD C:\\QP\r\n    CALL DC_HUB.BAT MYBBS 45\r\n"),
            std::string::npos);
}

TEST(GenerationStamp, IsTimeThenDateWithTwoDigitsEach) {
  LocalTime t;
  t.year = 2007;
  t.month = 3;
  t.day = 9;
  t.hour = 7;
  t.minute = 5;
  t.second = 1;
  // Month 3 and day 9 differ so that swapping them shows, and 2007 is cut to 07.
  EXPECT_EQ(GenerationStamp(t), "07:05:01 / 03-09-07");
}

class BatchWriterTest : public ::testing::Test {
 protected:
  // Faults are global state, so one still armed when a test ends must not reach the next test.
  void TearDown() override { dosfs::faults::Reset(); }
  CurrentTempDir dir_;
  TestPlatform platform_;
};

TEST_F(BatchWriterTest, WritersReplaceTheFilesStampedWithTheClock) {
  LocalTime t;
  t.year = 1991;
  t.month = 12;
  t.day = 19;
  t.hour = 14;
  t.minute = 5;
  t.second = 33;
  platform_.clock().Set(t);
  // The old file has a lower-case name and is read back under it, so the writer must replace this
  // file and not put EV_NODE.BAT beside it.
  dir_.Write("ev_node.bat", "old contents");
  const InstallSettings s = GoldenSettings();
  const int code = RunProgram([&] {
    WriteEventBatches(platform_.clock(), s, "CALL");
    WriteUtilityBatches(platform_.clock(), s, "CALL");
    // True writes the DC file and false the AC file; the node writer follows the same rule.
    WriteHubBatch(platform_.clock(), s, true);
    WriteHubBatch(platform_.clock(), s, false);
    WriteNodeBatch(platform_.clock(), s, true);
    WriteNodeBatch(platform_.clock(), s, false);
    return 0;
  });
  ASSERT_EQ(code, 0);
  EXPECT_EQ(dir_.Read("ev_node.bat"), Golden("ev_node.bat"));
  for (const char* name : {"EV_HUB.BAT", "AC_NODE1.BAT", "CALLSEND.BAT", "BUILD.BAT", "PACKET.BAT",
                           "DC_HUB.BAT", "AC_HUB.BAT", "DC_NODE.BAT", "AC_NODE2.BAT"}) {
    std::string golden(name);
    for (char& c : golden) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(dir_.Read(name), Golden(golden)) << name;
  }
}

struct FailureCase {
  dosfs::faults::Op op;
  // Counts operations of kind op. Each file is created, written and closed once, so the number is
  // also the file's place in the order: write 2 fails in EV_HUB.BAT, after EV_NODE.BAT is
  // complete.
  int nth;
  std::string message;
  std::vector<std::string> written;  // files that stay in place
};

TEST_F(BatchWriterTest, FailuresShowTheFilesMessageAndEndWith99) {
  using dosfs::faults::Op;
  const FailureCase cases[] = {
      {Op::kCreate, 1, "Error opening EV_NODE.BAT!", {}},
      {Op::kWrite, 2, "Error installing EV_HUB.BAT!", {"EV_NODE.BAT"}},
      {Op::kClose, 3, "Error installing AC_NODE1.BAT!", {"EV_NODE.BAT", "EV_HUB.BAT"}},
      {Op::kCreate, 4, "Error writing CALLSEND.BAT!", {"AC_NODE1.BAT"}},
      {Op::kCreate, 5, "Error creating BUILD.BAT!", {"CALLSEND.BAT"}},
      {Op::kWrite, 6, "Error creating PACKET.BAT", {"BUILD.BAT"}},
      {Op::kCreate, 7, "Error creating DC_HUB.BAT!", {"PACKET.BAT"}},
      {Op::kCreate, 8, "Error creating AC_HUB.BAT!", {"DC_HUB.BAT"}},
      {Op::kWrite, 9, "Error creating DC_NODE.BAT!", {"AC_HUB.BAT"}},
      {Op::kCreate, 10, "Error creating AC_NODE2.BAT!", {"DC_NODE.BAT"}},
  };
  const InstallSettings s = GoldenSettings();
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.message);
    TestPlatform platform;
    dosfs::faults::Reset();
    dosfs::faults::FailNth(c.op, c.nth, 5);
    const int code = RunProgram([&] {
      WriteEventBatches(platform.clock(), s, "CALL");
      WriteUtilityBatches(platform.clock(), s, "CALL");
      WriteHubBatch(platform.clock(), s, true);
      WriteHubBatch(platform.clock(), s, false);
      WriteNodeBatch(platform.clock(), s, true);
      WriteNodeBatch(platform.clock(), s, false);
      return 0;
    });
    EXPECT_EQ(code, 99);
    // The line feed pins the end of the message, so the one for PACKET.BAT must come without the
    // exclamation mark the others have.
    EXPECT_NE(platform.output().find("\a\a" + c.message + "\n"), std::string::npos)
        << platform.output();
    for (const std::string& f : c.written) EXPECT_TRUE(dir_.Exists(f)) << f;
  }
}

}  // namespace
}  // namespace qp
