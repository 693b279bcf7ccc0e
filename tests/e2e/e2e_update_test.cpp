// Update run as a process on the sample conferences, as an operator would.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "support/message_files.h"
#include "support/program_runner.h"

namespace qp::e2e {
namespace {

// Runs the built update program on a private copy of the sample board and checks the pointer
// files, log and messages it produces. The fixture lays out the board, its configuration and the
// control file, and each test may then alter or remove one of them before calling Update. The
// helper maps drive C: to the copied board, so DOS paths in the configuration resolve inside the
// temporary directory. Results are read from that directory, which is also the program's working
// directory.
const std::string kSamples = std::string(QP_SOURCE_DIR) + "/samples/msgbase";

class UpdateE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    // The tests overwrite and delete these files, so they work on copies and leave the samples as
    // they are.
    fs::copy(kSamples + "/bbs", dir_.File("bbs"), fs::copy_options::recursive);
    fs::copy(kSamples + "/NETMAIL.CNF", dir_.File("bbs/UPDATE.CNF"));
    fs::copy(kSamples + "/NETMAIL.SYS", dir_.File("NETMAIL.SYS"));
  }

  RunResult Update(std::vector<std::string> args, std::vector<std::string> env = {}) {
    RunOptions options;
    options.args = std::move(args);
    options.cwd = dir_.path();
    // With C: standing for the bbs directory, C:\UPDATE.CNF is the bbs/UPDATE.CNF that SetUp
    // copied. Settings from the test are added after these two.
    options.env = {"QP_DRIVE_C=" + dir_.File("bbs"), "CONFIG=C:\\UPDATE.CNF"};
    for (auto& e : env) options.env.push_back(std::move(e));
    return qp::e2e::Run(ProgramPath("update"), options);
  }

  TempDir dir_;
};

TEST_F(UpdateE2eTest, WritesThePointerFileOfTheLastCaller) {
  const RunResult r = Update({});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Update - Update Message Base Pointers V1.8"), std::string::npos);
  EXPECT_NE(r.out.find("Updating pointers for NODE07\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(1   ) General    --> 103         \r"), std::string::npos);
  EXPECT_NE(r.out.find("(2   ) Support    --> 57          \r"), std::string::npos);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);  // plain text on a pipe

  const std::vector<int32_t> entries = testing::PointerEntries(dir_.Read("NODE07.PTR"));
  // Entry 0 is unused here, and entries 1 and 2 hold the 103 and 57 shown on the screen for
  // conferences 1 and 2.
  ASSERT_EQ(entries.size(), 4097u);
  EXPECT_EQ(std::vector<int32_t>(entries.begin(), entries.begin() + 6),
            (std::vector<int32_t>{0, 103, 57, 0, 0, 0}));
  EXPECT_EQ(dir_.Read("$EMAIL").size(), 128u);
  EXPECT_EQ(dir_.Read("$EMAIL.NDX").size(), 16384u);
  const std::string log = dir_.Read("NETMAIL.LOG");
  EXPECT_NE(log.find("     Update running...\r\n"), std::string::npos) << log;
}

TEST_F(UpdateE2eTest, BuildModeGivesEveryNodeTheSameFile) {
  // The second name is in lower case, yet its pointer file must come out as NODE12.PTR.
  dir_.Write("NODE07.NOD", "TRUSTNO1\r\n");
  dir_.Write("node12.nod", "RAINBOW\r\n");
  const RunResult r = Update({"/build", "/NOSCREEN"}, {"MAXAREAS=5000"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Program mode BUILD.\n"), std::string::npos);
  EXPECT_NE(r.out.find("Updating pointers: NODE07.PTR\n"), std::string::npos);
  EXPECT_NE(r.out.find("Updating pointers: NODE12.PTR\n"), std::string::npos) << r.out;
  const std::string first = dir_.Read("NODE07.PTR");
  // MAXAREAS=5000 gives 5001 entries of four bytes, 20004 bytes in all; without the setting the
  // file has 4097 entries.
  EXPECT_EQ(first.size(), 5001u * 4);
  EXPECT_EQ(dir_.Read("NODE12.PTR"), first);
}

TEST_F(UpdateE2eTest, RefusesAConnectIdThatIsNoPlainName) {
  std::string control = dir_.Read("NETMAIL.SYS");
  const std::string id = "..\\..\\X";
  // The id is stored as a length byte at offset 9 followed by its text. Here the length is 7 and
  // bytes 10 to 16 are replaced, so the file keeps its size and only the id changes.
  control[9] = static_cast<char>(id.size());
  control.replace(10, id.size(), id);
  dir_.Write("NETMAIL.SYS", control);
  const RunResult r = Update({});
  EXPECT_EQ(r.exit_code, 99);
  EXPECT_NE(r.out.find("is not a valid node name!"), std::string::npos) << r.out;
  EXPECT_FALSE(dir_.Exists("$EMAIL"));
  // Searches the whole tree, the board directory included, because a bad id could put the file
  // somewhere other than the working directory.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
    EXPECT_NE(e.path().extension(), ".PTR") << e.path();
  }
}

TEST_F(UpdateE2eTest, MissingControlFileEndsWith99) {
  std::filesystem::remove(dir_.File("NETMAIL.SYS"));
  const RunResult r = Update({"/DISABLELOG"});
  EXPECT_EQ(r.exit_code, 99);
  EXPECT_NE(r.out.find("\a\aError Reading NETMAIL.SYS file!\n"), std::string::npos) << r.out;
  // A normal run writes this log, so its absence shows that /DISABLELOG holds even when the run
  // fails.
  EXPECT_FALSE(dir_.Exists("NETMAIL.LOG"));
}

TEST_F(UpdateE2eTest, MissingConferenceListEndsWith255) {
  std::filesystem::remove(dir_.File("bbs/PCB/CNAMES.@@@"));
  // A missing CNAMES list is an empty table; a missing CONFINFO list stops.
  ASSERT_EQ(Update({"/NOSCREEN"}).exit_code, 0);
  EXPECT_EQ(testing::PointerEntries(dir_.Read("NODE07.PTR")).size(), 4097u);
  // Replaces the configuration with one whose sixth line names a CONFINFO list in place of CNAMES.
  // The run must then end with 255, not the 99 used for a missing control file.
  dir_.Write("bbs/UPDATE.CNF",
             "VERSION 1.8\r\nHub\r\n1\r\nTag\r\nC:\\PCB\r\nC:\\PCB\\CONFINFO /CONFINFO\r\n"
             "1\r\n2400\r\nATZ\r\nNO\r\nSYSOP\r\n1\r\n2\r\nStreet\r\nCity\r\nST\r\n1\r\n0\r\n");
  const RunResult r = Update({"/NOSCREEN"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_NE(r.out.find("Could not open CONFINFO file: C:\\PCB\\CONFINFO [2]\n"), std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace qp::e2e
