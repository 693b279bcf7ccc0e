#include "prunedup/prunedup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crc_database.h"
#include "keyedfile/page_pool.h"
#include "keyedfile/record_file.h"
#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "platform/runtime.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace qp {
namespace {

namespace faults = dosfs::faults;

std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void WriteFile(const std::string& name, const std::string& bytes) {
  std::ofstream(name, std::ios::binary) << bytes;
}
bool Exists(const std::string& name) { return std::filesystem::exists(name); }

// A CRC.DAT of `n` records with the given CRCs (0 = the record's number),
// deleted where `deleted` says, as a closed database would hold it.
std::string CrcData(const std::vector<int32_t>& crcs, const std::vector<int>& deleted = {}) {
  std::string bytes(30, '\0');
  uint8_t rec[30];
  for (size_t i = 0; i < crcs.size(); ++i) {
    crcdb::MakeCrcRecord(static_cast<int64_t>(i) + 1, crcs[i], rec);
    for (int d : deleted) {
      if (d == static_cast<int>(i) + 1) PutLe32(rec, -1);
    }
    bytes.append(reinterpret_cast<char*>(rec), 30);
  }
  keyedfile::EncodeSpaceHeader({-1, 0, static_cast<int32_t>(crcs.size()), 30, 1, 0},
                               reinterpret_cast<uint8_t*>(bytes.data()));
  return bytes;
}

std::vector<int32_t> Numbers(int from, int to) {
  std::vector<int32_t> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

class PruneDupTest : public ::testing::Test {
 protected:
  void SetUp() override { faults::Reset(); }
  void TearDown() override {
    faults::Reset();
    keyedfile::SetPageMemoryBytes(keyedfile::kDefaultPageMemoryBytes);
  }
  // Runs the program in-process; returns the exit code, output in out_.
  int Run(std::vector<std::string> params, std::vector<std::string> env = {}) {
    TestPlatform platform(std::move(params), std::move(env));
    int code = RunProgram([&] { return PruneDupMain(platform.platform()); });
    out_ = platform.output();
    return code;
  }
  crcdb::CheckReport Check() {
    crcdb::CheckOptions o;
    return crcdb::CheckCrcDatabase(o);
  }
  bool Shows(const std::string& line) const { return out_.find(line) != std::string::npos; }

  std::string out_;
  testing::CurrentTempDir dir_;
};

TEST(LongToKeyTest, KeysSortLikeTheSignedValues) {
  struct Case {
    int32_t v;
    std::string bytes;
  } cases[] = {{-1, "\x7f\xff\xff\xff"},
               {0, std::string("\x80\0\0\0", 4)},
               {1, std::string("\x80\0\0\x01", 4)},
               {INT32_MIN, std::string(4, '\0')},
               {INT32_MAX, "\xff\xff\xff\xff"}};
  for (const auto& c : cases) EXPECT_EQ(LongToKey(c.v), c.bytes) << c.v;
}

TEST_F(PruneDupTest, WrongParameterCountShowsUsageAndChangesNothing) {
  const std::string data = CrcData(Numbers(1, 5));
  WriteFile("CRC.DAT", data);
  for (auto params : {std::vector<std::string>{}, std::vector<std::string>{"1", "2"}}) {
    EXPECT_EQ(Run(params), 99);
    EXPECT_TRUE(Shows("Records available: 6\n\nUSAGE:\n\n    PRUNEDUP NumberToKeep\n")) << out_;
  }
  EXPECT_EQ(ReadFile("CRC.DAT"), data);
  EXPECT_FALSE(Exists("CRC.BAK"));
}

TEST_F(PruneDupTest, MissingDatabaseEndsThroughTheErrorHandler) {
  EXPECT_EQ(Run({"10"}), 2);
  EXPECT_FALSE(Shows("Records available"));
  EXPECT_NE(ReadFile("ERROR.ERR").find("DOS ERROR: File not found"), std::string::npos);
}

TEST_F(PruneDupTest, KeepMustBeBelowTheRecordCount) {
  WriteFile("CRC.DAT", CrcData(Numbers(1, 100)));
  EXPECT_EQ(Run({"101"}), 99);
  EXPECT_TRUE(Shows("Records available: 101\nNot enough records are available to trim!\n"));
  EXPECT_FALSE(Exists("CRC.BAK"));
}

TEST_F(PruneDupTest, KeepingAllRecordsRebuildsTheIndex) {
  const std::string data = CrcData(Numbers(1, 100));
  WriteFile("CRC.DAT", data);
  WriteFile("CRC.IX", "stale");
  ASSERT_EQ(Run({"100"}), 0);
  EXPECT_TRUE(
      Shows("Records available: 101\nRenaming files.\nCopying last 100 records...\n"
            "Rebuilding index... Please wait!\nOperation complete.\n"))
      << out_;
  EXPECT_EQ(ReadFile("CRC.BAK"), data);
  EXPECT_EQ(ReadFile("CRC.DAT"), data);  // same records, fresh header
  EXPECT_FALSE(Exists("CRC.SAV"));
  crcdb::CheckReport r = Check();
  EXPECT_TRUE(r.ok()) << r.problems[0];
  EXPECT_EQ(r.indexed, 100);
}

TEST_F(PruneDupTest, KeepsTheLastRecordsDropsDeletedAndLaterDuplicates) {
  // Records 1..10; 8 is deleted; 10 repeats 7's CRC.
  std::vector<int32_t> crcs = Numbers(1, 10);
  crcs[9] = 7;
  WriteFile("CRC.DAT", CrcData(crcs, {8}));
  ASSERT_EQ(Run({"5"}), 0);
  crcdb::CheckReport r = Check();
  ASSERT_TRUE(r.ok()) << r.problems[0];
  // Kept: 6, 7, 9 (8 deleted); 10 rejected onto the free list.
  EXPECT_EQ(r.records, 4);
  EXPECT_EQ(r.in_use, 3);
  EXPECT_EQ(r.free, 1);
  const std::string dat = ReadFile("CRC.DAT");
  EXPECT_EQ(GetLe32(reinterpret_cast<const uint8_t*>(dat.data()) + 30 + 4), 6);
  uint8_t rejected[30];
  crcdb::MakeCrcRecord(10, 7, rejected);
  EXPECT_EQ(ReadFile("CRC.MSG"), "Key " + LongToKey(7) +
                                     "\r\nwith number 1 is duplicate!\r\nData dump\r\n" +
                                     std::string(reinterpret_cast<char*>(rejected), 30));
}

TEST_F(PruneDupTest, ParameterIsReadFromItsDigits) {
  struct Case {
    const char* param;
    int64_t kept;
  } cases[] = {{"0", 0}, {"abc", 0}, {"1,000", 1000}, {"x12y", 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.param);
    WriteFile("CRC.DAT", CrcData(Numbers(1, 1500)));
    ASSERT_EQ(Run({c.param}), 0);
    crcdb::CheckReport r = Check();
    ASSERT_TRUE(r.ok()) << r.problems[0];
    EXPECT_EQ(r.in_use, c.kept);
    if (c.kept == 0) {
      EXPECT_EQ(ReadFile("CRC.IX").size(), 812u);  // an empty tree
    }
  }
}

TEST_F(PruneDupTest, LeftoverSavedCopyIsRebuiltInsteadOfTheTrimmedOne) {
  WriteFile("CRC.DAT", CrcData(Numbers(1, 10)));
  WriteFile("CRC.SAV", CrcData({500, 501}));
  ASSERT_EQ(Run({"5"}), 0);
  crcdb::CheckReport r = Check();
  ASSERT_TRUE(r.ok()) << r.problems[0];
  EXPECT_EQ(r.in_use, 2);
  EXPECT_FALSE(Exists("CRC.SAV"));
  EXPECT_EQ(ReadFile("CRC.BAK").size(), 11u * 30);
}

TEST_F(PruneDupTest, DamagedInputLosesNoWholeRecord) {
  // A header whose record length disagrees, and a cut last record.
  std::string data = CrcData(Numbers(1, 20));
  PutLe32(reinterpret_cast<uint8_t*>(data.data()) + 12, 40);
  data += "partial";
  WriteFile("CRC.DAT", data);
  ASSERT_EQ(Run({"20"}), 0);
  EXPECT_EQ(ReadFile("CRC.BAK"), data);
  crcdb::CheckReport r = Check();
  ASSERT_TRUE(r.ok()) << r.problems[0];
  EXPECT_EQ(r.in_use, 20);

  // An empty CRC.SAV left behind: the rebuild fails, and every record is
  // still in CRC.BAK.
  WriteFile("CRC.DAT", data);
  WriteFile("CRC.SAV", "");
  EXPECT_EQ(Run({"5"}), 99);
  EXPECT_TRUE(Shows("Could not rebuild index!  Delete CRC.*"));
  EXPECT_EQ(ReadFile("CRC.BAK"), data);
  EXPECT_TRUE(Exists("CRC.SAV"));
}

TEST_F(PruneDupTest, TooSmallPageMemoryIsReported) {
  WriteFile("CRC.DAT", CrcData(Numbers(1, 3)));
  // 25 KB less the 20000 bytes kept free: room for fewer than 8 buffers.
  EXPECT_EQ(Run({"1"}, {"QP_PAGE_POOL_KB=25"}), 99);
  EXPECT_TRUE(Shows("Records available: 4\n\a\aInsufficient memory for page buffer! (25600)\n"))
      << out_;
  EXPECT_FALSE(Exists("CRC.BAK"));
}

TEST_F(PruneDupTest, FailuresWhileTrimmingLeaveTheDatabaseAsFound) {
  struct Case {
    faults::Op op;
    int n;
    const char* message;
  } cases[] = {
      {faults::Op::kRename, 1, "Could not rename CRC.DAT to CRC.BAK!  CRC.DAT is unchanged."},
      {faults::Op::kOpen, 2, "Could not open CRC.BAK!  CRC.DAT is unchanged."},
      {faults::Op::kCreate, 1, "Could not create CRC.DAT!  CRC.DAT is unchanged."},
      {faults::Op::kWrite, 1, "Could not write CRC.DAT!  CRC.DAT is unchanged."},
      {faults::Op::kRead, 2, "Could not read CRC.BAK!  CRC.DAT is unchanged."},
  };
  const std::string data = CrcData(Numbers(1, 50));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    WriteFile("CRC.DAT", data);
    WriteFile("CRC.IX", "index");
    faults::Reset();
    faults::FailNth(c.op, c.n, dosfs::kAccessDenied);
    EXPECT_EQ(Run({"10"}), 5);
    EXPECT_TRUE(Shows(std::string("\a\a") + c.message)) << out_;
    EXPECT_FALSE(Shows("Rebuilding"));
    EXPECT_EQ(ReadFile("CRC.DAT"), data);
    EXPECT_EQ(ReadFile("CRC.IX"), "index");
    EXPECT_FALSE(Exists("CRC.BAK"));
    std::filesystem::remove("ERROR.ERR");
  }
}

TEST_F(PruneDupTest, FailedRebuildKeepsBothCopies) {
  const std::string data = CrcData(Numbers(1, 50));
  WriteFile("CRC.DAT", data);
  // The second create is the rebuild's new CRC.DAT.
  faults::FailNth(faults::Op::kCreate, 2, dosfs::kAccessDenied);
  EXPECT_EQ(Run({"10"}), 99);
  EXPECT_TRUE(Shows("Could not rebuild index!  Delete CRC.*\n"));
  EXPECT_EQ(ReadFile("CRC.BAK"), data);
  EXPECT_EQ(ReadFile("CRC.SAV").size(), 11u * 30);
  // The next run starts again from CRC.SAV and ends with the trimmed records.
  faults::Reset();
  WriteFile("CRC.DAT", data);
  ASSERT_EQ(Run({"49"}), 0);
  crcdb::CheckReport r = Check();
  ASSERT_TRUE(r.ok()) << r.problems[0];
  EXPECT_EQ(r.in_use, 10);
}

}  // namespace
}  // namespace qp
