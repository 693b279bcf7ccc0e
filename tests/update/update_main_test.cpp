/*
 * Runs the pointer update in-process against a small hub in a temporary working directory and
 * judges it by its exit code, screen text, log and the pointer files it leaves. The fixture writes
 * the settings, control record and one message base before each test; Run() then maps drive C: to
 * the pcb directory and keeps the output. Normal mode serves the node named in the control record,
 * while build mode computes one pointer file and copies it for the other nodes. The last tests
 * call the copying code directly. Relative file names depend on the temporary directory being the
 * current one.
 */
#include "update/update_main.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "common/control_file.h"
#include "common/dos_names.h"
#include "platform/platform.h"
#include "platform/runtime.h"
#include "support/message_files.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"
#include "update/copy_file.h"

namespace qp {
namespace {

using testing::BaseHeaderBlock;
using testing::CurrentTempDir;
using testing::FileExists;
using testing::Message;
using testing::PointerEntries;
using testing::ReadFile;
using testing::WriteFile;

std::string Config(std::string_view conference_line) {
  std::string text = "VERSION 1.8\r\nTest Hub\r\n123\r\nTag\r\nC:\\PCB\r\n";
  text += conference_line;
  text +=
      "\r\n1\r\n2400\r\nATZ\r\nNO\r\nSYSOP\r\n(555)555-1212\r\n(555)555-1213\r\n1 Main St\r\n"
      "Town\r\nST\r\n12345\r\n-5\r\n; Node List Comment (60 chars max!)\r\nHub\r\n";
  return text;
}

// The connect ID is the node of the last call, which normal mode updates. The record is written as
// its raw bytes, so its length is that of a real NETMAIL.SYS.
void WriteControl(std::string_view connect_id) {
  SystemControl record;
  record.SetSystemId("HUB");
  record.SetConnectId(connect_id);
  WriteFile("NETMAIL.SYS", std::string(reinterpret_cast<const char*>(record.bytes().data()),
                                       record.bytes().size()));
}

// The value given as high is what the tests expect to find again as this conference's pointer.
void WriteBase(const std::string& path, int32_t high) {
  WriteFile(path, BaseHeaderBlock(high, 1, high) + Message({}));
  WriteFile(path + ".NDX", std::string(16, '\0'));
}

class UpdateMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Accepts directories that exist already, which lets a test call SetUp() again to restore the
    // files.
    std::filesystem::create_directories("pcb/main");
    WriteBase("pcb/main/msgs", 321);
    // MAIN leads to the base just written: C:\MAIN\MSGS is pcb/main/msgs on the disk, found
    // although the case differs. GONE has no base, so its pointer must come out as 0.
    WriteFile("pcb/confs.txt", "MAIN C:\\MAIN\\MSGS\r\nGONE C:\\GONE\\MSGS\r\n");
    WriteFile("netmail.cnf", Config("C:\\CONFS.TXT /TEXTFILE"));
    WriteControl("NODE7");
  }

  // Builds a new platform for each call, so a test can run the program several times over the same
  // files. The output is copied out because the platform ends with this function. The name hides
  // the Run member of gtest's Test class.
  int Run(std::vector<std::string> params) {
    TestPlatform platform(std::move(params), {"QP_DRIVE_C=" + dir_.path() + "/pcb"});
    const int code = RunProgram([&] { return UpdateMain(platform.platform()); });
    output_ = platform.output();
    return code;
  }

  // Built before SetUp() runs, so the relative names written there already land in the temporary
  // directory.
  CurrentTempDir dir_;
  std::string output_;
};

TEST_F(UpdateMainTest, NormalModeUpdatesTheNodeOfTheLastCall) {
  ASSERT_EQ(Run({"/NOSCREEN"}), 0);
  EXPECT_NE(output_.find("Updating pointers for NODE7\n"), std::string::npos) << output_;
  const std::vector<int32_t> entries = PointerEntries(ReadFile("NODE7.PTR"));
  // Entry 0 belongs to $EMAIL and the conferences follow in list order: 1 is MAIN with 321, 2 is
  // GONE with 0. The file has its full length however few conferences are listed.
  ASSERT_EQ(entries.size(), 4097u);
  EXPECT_EQ(entries[0], 0);  // the new, empty $EMAIL
  EXPECT_EQ(entries[1], 321);
  EXPECT_EQ(entries[2], 0);
  EXPECT_EQ(ReadFile("$EMAIL").size(), 128u);
  EXPECT_EQ(ReadFile("$EMAIL.NDX").size(), 16384u);

  const std::string log = ReadFile("NETMAIL.LOG");
  // The title stands twice: at the top below a row of 78 asterisks, and again after a line that
  // ends with "]".
  EXPECT_EQ(log.find(std::string(78, '*') + "\r\n" + std::string(kUpdateLogTitle) + "\r\n"), 0u);
  EXPECT_NE(log.find("     Update running...\r\n"), std::string::npos);
  EXPECT_NE(log.find("]\r\n" + std::string(kUpdateLogTitle) + "\r\n"), std::string::npos);
}

TEST_F(UpdateMainTest, BuildModeComputesTheFirstNodeAndCopiesIt) {
  // Created out of order and with one name in lower case, so the order A, B, C and the upper-case
  // pointer names must come from the program.
  for (const char* node : {"c.nod", "A.NOD", "B.NOD"}) WriteFile(node, "");
  // An old pointer file must be replaced, not kept or added to.
  WriteFile("B.PTR", "stale");
  ASSERT_EQ(Run({"/BUILD", "/NOSCREEN"}), 0);
  EXPECT_NE(output_.find("Program mode BUILD.\n"), std::string::npos);
  const std::string first = ReadFile("A.PTR");
  ASSERT_EQ(first.size(), 4097u * 4);
  EXPECT_EQ(PointerEntries(first)[1], 321);
  EXPECT_EQ(ReadFile("B.PTR"), first);
  EXPECT_EQ(ReadFile("C.PTR"), first);
  // Build mode works from the .NOD files and leaves the node of the last call out of it.
  EXPECT_FALSE(FileExists("NODE7.PTR"));
  const size_t a = output_.find("Updating pointers: A.PTR\n");
  const size_t b = output_.find("Updating pointers: B.PTR\n");
  const size_t c = output_.find("Updating pointers: C.PTR\n");
  EXPECT_TRUE(a != std::string::npos && a < b && b < c && c != std::string::npos) << output_;
  EXPECT_NE(ReadFile("NETMAIL.LOG").find("     Program mode BUILD.\r\n"), std::string::npos);
}

TEST_F(UpdateMainTest, BuildModeGivesNoPointerFileToANodeNameThatCannotNameOne) {
  for (const char* node : {"CON.NOD", "A+B.NOD", "LPT1.NOD", "Z.NOD"}) WriteFile(node, "");
  ASSERT_EQ(Run({"/BUILD", "/NOSCREEN"}), 0);
  // A+B.NOD is no DOS name: the search does not see it at all.
  EXPECT_EQ(output_.find("A+B"), std::string::npos) << output_;
  // CON and LPT1 are DOS device names. CON also sorts first, so the run must get past a first node
  // that can have no pointer file and still give Z a complete one.
  EXPECT_NE(output_.find("Error updating pointers: CON.PTR\n"), std::string::npos) << output_;
  EXPECT_NE(output_.find("Error updating pointers: LPT1.PTR\n"), std::string::npos) << output_;
  EXPECT_NE(output_.find("Updating pointers: Z.PTR\n"), std::string::npos) << output_;
  EXPECT_EQ(ReadFile("Z.PTR").size(), 4097u * 4);
  EXPECT_FALSE(FileExists("CON.PTR"));
  EXPECT_FALSE(FileExists("A+B.PTR"));
}

TEST_F(UpdateMainTest, BuildModeCopiesFitTheLimitOfOpenFilesAndFailuresAreCounted) {
  // 300 nodes under a limit of 40 open files: no copy fails for want of one.
  for (int i = 0; i < 300; ++i) WriteFile("N" + std::to_string(1000 + i) + ".NOD", "");
  // A directory under the target's name cannot be replaced by a file, so this copy fails whatever
  // the limit of open files.
  std::filesystem::create_directory("N1299.PTR");  // a copy that must fail
  WriteFile("N1298.PTR", "stale");
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  // Lowers just the soft limit; the hard one stays, so the old value can be set again without
  // privileges.
  low.rlim_cur = 40;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  ::testing::internal::CaptureStderr();
  const int code = Run({"/BUILD", "/NOSCREEN"});
  const std::string errors = ::testing::internal::GetCapturedStderr();
  // Put back before the exit code is asserted, since an assertion that returns early would leave
  // the later tests with 40 files.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_EQ(code, 0);
  // N1000 is computed and not copied, so 300 nodes make 299 copies. The one failure is reported
  // but does not change the exit code.
  EXPECT_EQ(errors, "update: 1 of 299 pointer file copies failed\n");
  size_t failures = 0;
  for (size_t at = 0; (at = output_.find("Error updating pointers: ", at)) != std::string::npos;
       ++at) {
    failures += 1;
  }
  EXPECT_EQ(failures, 1u);
  EXPECT_NE(output_.find("Error updating pointers: N1299.PTR\n"), std::string::npos);
  const std::string first = ReadFile("N1000.PTR");
  // Covers N1001 to N1298, leaving out the directory N1299. Comparing inside ASSERT_TRUE keeps
  // 16388 bytes of binary data out of a failure message.
  for (int i = 1; i < 299; ++i) {
    ASSERT_TRUE(ReadFile("N" + std::to_string(1000 + i) + ".PTR") == first) << i;
  }
}

TEST_F(UpdateMainTest, LetterCaseTwinsOfAPointerFileAreLeftAsTheyAreAndNamed) {
  for (const char* node : {"A.NOD", "B.NOD"}) WriteFile(node, "");
  WriteFile("B.PTR", "stale");
  // The two names can stand side by side just where the file system tells letter case apart.
  WriteFile("b.ptr", "twin");
  ::testing::internal::CaptureStderr();
  const int code = Run({"/BUILD", "/NOSCREEN"});
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(code, 0);
  EXPECT_TRUE(ReadFile("B.PTR") == ReadFile("A.PTR"));
  EXPECT_EQ(ReadFile("b.ptr"), "twin");
  EXPECT_EQ(errors,
            "update: b.ptr differs from B.PTR only in letter case: B.PTR is used, b.ptr is left "
            "as it is\n");
}

TEST_F(UpdateMainTest, BuildModeWithoutNodesWritesNoPointerFile) {
  // /B is the short form of /BUILD.
  ASSERT_EQ(Run({"/B"}), 0);
  EXPECT_EQ(output_.find(".PTR"), std::string::npos);
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_NE(entry.path().extension(), ".PTR");
  }
}

// The first parameter that starts with /B decides, in either case of letters, and it must be
// exactly /B or /BUILD. So /BOGUS before /B means normal mode, while /X is passed over and the
// /BUILD after it counts.
TEST_F(UpdateMainTest, BuildSwitchMustBeExactlyTheFirstMatch) {
  struct Case {
    std::vector<std::string> params;
    bool build;
  };
  const Case cases[] = {
      {{"/b"}, true},       {{"/Build"}, true},       {{"/BX"}, false}, {{"/BOGUS", "/B"}, false},
      {{"/BUILDX"}, false}, {{"/X", "/BUILD"}, true}, {{}, false}};
  WriteFile("Y.NOD", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.empty() ? "none" : c.params[0]);
    // Both files go before each run, since an earlier case may have left one; remove does not mind
    // a file that is absent.
    std::filesystem::remove("Y.PTR");
    std::filesystem::remove("NODE7.PTR");
    std::vector<std::string> params = c.params;
    // Added last so that the parameters of the case keep their places.
    params.push_back("/NOSCREEN");
    ASSERT_EQ(Run(params), 0);
    EXPECT_EQ(FileExists("Y.PTR"), c.build);
    EXPECT_EQ(FileExists("NODE7.PTR"), !c.build);
  }
}

TEST_F(UpdateMainTest, UnreadableSettingsEndWith99AndWriteNothing) {
  struct Case {
    const char* what;
    // Damages one thing in a hub that is otherwise complete.
    std::function<void()> spoil;
    const char* message;
  };
  const Case cases[] = {
      {"no NETMAIL.SYS", [] { std::filesystem::remove("NETMAIL.SYS"); },
       "\a\aError Reading NETMAIL.SYS file!\n"},
      {"short NETMAIL.SYS", [] { WriteFile("NETMAIL.SYS", std::string(499, '\0')); },
       "\a\aError Reading NETMAIL.SYS file!\n"},
      {"no NETMAIL.CNF", [] { std::filesystem::remove("netmail.cnf"); },
       "\a\aError Reading NETMAIL.CNF file!\n"},
      {"empty id", [] { WriteControl(""); }, "is not a valid node name!"},
      {"id with a path", [] { WriteControl("..\\X"); }, "is not a valid node name!"},
      {"id with an extension", [] { WriteControl("NODE.SYS"); }, "is not a valid node name!"},
      {"device id", [] { WriteControl("com1"); }, "is not a valid node name!"},
      {"long id", [] { WriteControl("NINECHARS"); }, "is not a valid node name!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Brings back what the case before spoiled; without it the later cases would fail for an
    // earlier reason.
    SetUp();
    c.spoil();
    EXPECT_EQ(Run({"/NOSCREEN"}), 99);
    EXPECT_NE(output_.find(c.message), std::string::npos) << output_;
    // $EMAIL is created by a good run, so its absence shows that the settings are checked before
    // anything is written.
    EXPECT_FALSE(FileExists("$EMAIL"));
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      EXPECT_NE(entry.path().extension(), ".PTR") << entry.path();
    }
  }
}

TEST_F(UpdateMainTest, MissingConferenceListEndsWith255) {
  WriteFile("netmail.cnf", Config("C:\\NOSUCH.DAT /CONFINFO"));
  EXPECT_EQ(Run({}), 255);
  // The 2 in brackets is the DOS error for a file not found. The drive is mapped, so it is the
  // file alone that is absent.
  EXPECT_NE(output_.find("Could not open CONFINFO file: C:\\NOSUCH.DAT [2]\n"), std::string::npos)
      << output_;
}

TEST(CopyFileTest, CopiesReplacesAndReportsAMissingSource) {
  TestPlatform platform;
  CurrentTempDir dir;
  const std::string content(5000, 'q');
  WriteFile("SRC.PTR", content);
  WriteFile("dst.ptr", "old contents that are longer than nothing");
  EXPECT_EQ(CopyFile("SRC.PTR", "DST.PTR"), 0);
  // Replaced in place under its name on the disk: no second name in another case.
  EXPECT_EQ(ReadFile("dst.ptr"), content);
  EXPECT_FALSE(FileExists("DST.PTR"));

  WriteFile("KEEP.PTR", "kept");
  // A source that cannot be read must be noticed before the target is touched.
  EXPECT_NE(CopyFile("NONE.PTR", "KEEP.PTR"), 0);
  EXPECT_EQ(ReadFile("KEEP.PTR"), "kept");

  // A target that is the source (another case of its name) or a pattern that
  // matches it is refused before anything is removed.
  for (const char* target : {"src.ptr", "SRC.PTR", "S?C.PTR", "SRC?.PTR", "*.PTR"}) {
    SCOPED_TRACE(target);
    // In a DOS pattern a "?" at the end of a name may also stand for no character, so SRC?.PTR
    // matches SRC.PTR.
    EXPECT_EQ(CopyFile("SRC.PTR", target), 5);  // access denied
    EXPECT_EQ(ReadFile("SRC.PTR"), content);
  }
}

// More copies than the window holds, with refused targets among them: each
// outcome is told in the order the copies were added, every good target ends
// with the new bytes and no temporary file is left. A target that held them
// already is left as it stands (the same file, not a new one).
TEST(CopyFileTest, BatchTellsOutcomesInOrderAndLeavesEveryTargetReplaced) {
  TestPlatform platform;
  CurrentTempDir dir;
  const std::string content(3000, 'n');
  WriteFile("SRC.PTR", content);
  WriteFile("N2.PTR", "old");
  WriteFile("N6.PTR", content);
  // N7 and N8 agree with the new bytes as far as the shorter of the two goes, since all are the
  // letter n. Just their lengths, 3001 and 2999 against 3000, show that they must be replaced.
  WriteFile("N7.PTR", content + "n");      // the bytes and one more
  WriteFile("N8.PTR", content.substr(1));  // one fewer
  struct stat unchanged {};
  ASSERT_EQ(stat("N6.PTR", &unchanged), 0);
  ASSERT_EQ(mkdir("N4.PTR", 0755), 0);
  ASSERT_EQ(symlink("SRC.PTR", "N9.PTR"), 0);  // the source under another name
  const std::vector<std::string> targets = {"N1.PTR", "N2.PTR", "src.ptr", "N3.PTR",
                                            "N4.PTR", "N6.PTR", "N*.PTR",  "N5.PTR",
                                            "N7.PTR", "N8.PTR", "N9.PTR"};
  std::vector<std::pair<std::string, int>> told;
  {
    // The window is 2, far fewer than the eleven targets, so the batch has to complete copies
    // while more are still being added. The callback writes to told, which is declared outside the
    // block and so outlives the batch.
    CopyBatch batch("SRC.PTR", content, 2,
                    [&told](const std::string& target, int rc) { told.emplace_back(target, rc); });
    for (const std::string& t : targets) batch.Add(t);
    // The result is 0 although four targets are refused, so it is no count of refusals; those are
    // told through the callback.
    EXPECT_EQ(batch.Finish(), 0);
  }
  const std::vector<std::pair<std::string, int>> expected = {
      {"N1.PTR", 0}, {"N2.PTR", 0}, {"src.ptr", 5}, {"N3.PTR", 0}, {"N4.PTR", 5},
      {"N6.PTR", 0}, {"N*.PTR", 5}, {"N5.PTR", 0},  {"N7.PTR", 0}, {"N8.PTR", 0},
      {"N9.PTR", 5}};
  EXPECT_EQ(told, expected);
  // N4 and N9 are left out because they were refused. SRC.PTR is in the list because two targets
  // were other names for it and it must have kept its bytes.
  for (const char* t :
       {"N1.PTR", "N2.PTR", "N3.PTR", "N5.PTR", "N6.PTR", "N7.PTR", "N8.PTR", "SRC.PTR"}) {
    EXPECT_TRUE(ReadFile(t) == content) << t;
  }
  struct stat after {};
  ASSERT_EQ(stat("N6.PTR", &after), 0);
  // A replaced file would be a new one with another inode number; the same number shows that N6
  // was not rewritten by way of a temporary file.
  EXPECT_EQ(after.st_ino, unchanged.st_ino);
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".$$$")) << entry.path();
  }
}

}  // namespace
}  // namespace qp
