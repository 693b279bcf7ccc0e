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
#include "prunedup/trim_journal.h"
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

TEST_F(PruneDupTest, SavedCopyNoJournalAccountsForStopsTheRunBeforeAnyChange) {
  // An empty one, and one of 5 records beside a database of 200.
  for (const std::string& saved : {std::string(), CrcData(Numbers(500, 504))}) {
    const std::string data = CrcData(Numbers(1, 200));
    WriteFile("CRC.DAT", data);
    WriteFile("CRC.SAV", saved);
    EXPECT_EQ(Run({"100"}), 99);
    EXPECT_TRUE(
        Shows("\a\aCRC.SAV is left from an earlier run and is not part of CRC.DAT!  "
              "Move or delete CRC.SAV, then run PRUNEDUP again.\n"))
        << out_;
    EXPECT_FALSE(Shows("Operation complete."));
    EXPECT_EQ(ReadFile("CRC.DAT"), data);
    EXPECT_EQ(ReadFile("CRC.SAV"), saved);
    EXPECT_FALSE(Exists("CRC.BAK"));
  }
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
}

TEST_F(PruneDupTest, UncleanDatabaseBesideABackupOrAStrangeJournalChangesNothing) {
  std::string marked = CrcData(Numbers(1, 20));
  marked[20] = 1;  // update mark: not closed
  std::string miscounted = CrcData(Numbers(1, 20));
  PutLe32(reinterpret_cast<uint8_t*>(miscounted.data()) + 8, 35);
  struct Case {
    std::string data;
    std::string journal;
    const char* message;
  } cases[] = {
      {marked, "", "CRC.DAT was not closed cleanly, and CRC.BAK may be the only good copy!"},
      {miscounted, "", "CRC.DAT was not closed cleanly, and CRC.BAK may be the only good copy!"},
      {CrcData(Numbers(1, 20)), "PRUNEDUP JOURNAL 1\r\nSTAGE LATER\r\nKEEP 5\r\n",
       "CRC.JNL is not a journal of PRUNEDUP!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    WriteFile("CRC.DAT", c.data);
    WriteFile("CRC.BAK", "the only good copy");
    if (!c.journal.empty()) WriteFile("CRC.JNL", c.journal);
    EXPECT_EQ(Run({"5"}), 99);
    EXPECT_TRUE(Shows(c.message)) << out_;
    EXPECT_EQ(ReadFile("CRC.DAT"), c.data);
    EXPECT_EQ(ReadFile("CRC.BAK"), "the only good copy");
    std::filesystem::remove("CRC.JNL");
  }
  // Without a backup to lose, an unclean database is trimmed.
  std::filesystem::remove("CRC.BAK");
  WriteFile("CRC.DAT", marked);
  ASSERT_EQ(Run({"5"}), 0);
  EXPECT_EQ(ReadFile("CRC.BAK"), marked);
  EXPECT_EQ(Check().in_use, 5);
}

TEST_F(PruneDupTest, PageMemorySettingIsTheMemoryForPagesOrRefused) {
  // The setting's kilobytes are for pages, the 20000 bytes kept free apart:
  // a buffer of 4-byte keys takes 921 bytes, so 7 KB is room for 7 buffers and
  // 8 KB for 8, the fewest the pool takes.
  struct Case {
    const char* setting;
    int exit_code;
    const char* shown;
  } cases[] = {
      {"QP_PAGE_POOL_KB=6", 99,
       "Records available: 4\n\a\aInsufficient memory for page buffer! (26144)\n"},
      {"QP_PAGE_POOL_KB=8", 0, "Operation complete."},
      {"QP_PAGE_POOL_KB=", 0, "Operation complete."},  // empty: the default
      {"QP_PAGE_POOL_KB= 64 ", 0, "Operation complete."},
      {"QP_PAGE_POOL_KB=-5", 99,
       "Records available: 4\n\a\aQP_PAGE_POOL_KB must be a number of kilobytes, not \"-5\"!\n"},
      {"QP_PAGE_POOL_KB=4M", 99, "QP_PAGE_POOL_KB must be a number of kilobytes, not \"4M\"!"},
      {"QP_PAGE_POOL_KB=99999999999999999999", 99, "must be a number of kilobytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    std::filesystem::remove("CRC.BAK");
    WriteFile("CRC.DAT", CrcData(Numbers(1, 3)));
    EXPECT_EQ(Run({"1"}, {c.setting}), c.exit_code) << out_;
    EXPECT_TRUE(Shows(c.shown)) << out_;
    EXPECT_EQ(Exists("CRC.BAK"), c.exit_code == 0);
  }
}

TEST_F(PruneDupTest, FailuresWhileTrimmingLeaveTheDatabaseAsFound) {
  // Operations in order: CRC.DAT inspected (open 1, read 1, close 1), opened
  // for the index built beside the copy (open 2), the journal written
  // (create 1, write 1, close 2, rename 1), the copy (open 3 of CRC.DAT,
  // create 2 of CRC.TMP, reads from 2, writes 2 and 3), the journal moved on
  // in place (open 4, write 4).
  struct Case {
    faults::Op op;
    int n;
    const char* message;
  } cases[] = {
      {faults::Op::kCreate, 1, "Could not write CRC.JNL!  CRC.DAT is unchanged."},
      {faults::Op::kRename, 1, "Could not write CRC.JNL!  CRC.DAT is unchanged."},
      {faults::Op::kOpen, 3, "Could not open CRC.DAT!  CRC.DAT is unchanged."},
      {faults::Op::kCreate, 2, "Could not create CRC.TMP!  CRC.DAT is unchanged."},
      {faults::Op::kWrite, 2, "Could not write CRC.TMP!  CRC.DAT is unchanged."},
      {faults::Op::kRead, 3, "Could not read CRC.DAT!  CRC.DAT is unchanged."},
      {faults::Op::kOpen, 4, "Could not write CRC.JNL!  CRC.DAT is unchanged."},
      {faults::Op::kWrite, 4, "Could not write CRC.JNL!  CRC.DAT is unchanged."},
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
    for (const char* name : {"CRC.BAK", "CRC.TMP", "CRC.JNL"}) EXPECT_FALSE(Exists(name)) << name;
    std::filesystem::remove("ERROR.ERR");
  }
  // The index built beside the copy is only a head start: without it the
  // rebuild makes the same files.
  std::vector<std::string> files[2];
  for (int fail_open : {0, 2}) {
    WriteFile("CRC.DAT", data);
    std::filesystem::remove("CRC.BAK");
    faults::Reset();
    if (fail_open != 0) faults::FailNth(faults::Op::kOpen, fail_open, dosfs::kAccessDenied);
    EXPECT_EQ(Run({"10"}), 0) << out_;
    for (const char* name : {"CRC.DAT", "CRC.IX", "CRC.BAK"}) {
      files[fail_open != 0].push_back(ReadFile(name));
    }
  }
  EXPECT_EQ(files[0], files[1]);
}

TEST_F(PruneDupTest, RunStoppedAfterTheCopyIsFinishedByTheNextRun) {
  // Rename 1 puts the journal in place (later stages are written over it),
  // rename 2 is CRC.DAT over CRC.BAK, rename 3 the trimmed copy to CRC.DAT.
  for (int n : {2, 3}) {
    SCOPED_TRACE(n);
    const std::string data = CrcData(Numbers(1, 50));
    WriteFile("CRC.DAT", data);
    WriteFile("CRC.BAK", "an older backup");
    faults::Reset();
    faults::FailNth(faults::Op::kRename, n, dosfs::kAccessDenied);
    EXPECT_EQ(Run({"10"}), 5);
    EXPECT_TRUE(Shows("!  The next run finishes the trim.")) << out_;
    faults::Reset();
    ASSERT_EQ(Run({"4"}), 0);
    EXPECT_TRUE(Shows("Interrupted trim to 10 records finished.\nRecords available: 11\n")) << out_;
    // CRC.BAK: the database before the interrupted run, whose records the
    // trim to 10 and then to 4 all came from.
    EXPECT_EQ(ReadFile("CRC.BAK"), data);
    crcdb::CheckReport r = Check();
    ASSERT_TRUE(r.ok()) << r.problems[0];
    EXPECT_EQ(r.in_use, 4);
    for (const char* name : {"CRC.TMP", "CRC.JNL", "CRC.SAV"}) EXPECT_FALSE(Exists(name)) << name;
  }
}

TEST_F(PruneDupTest, JournalOfEveryStageHasOneLengthAndAnUnpaddedOneIsFinished) {
  const TrimJournal copy{TrimStage::kCopy, 10};
  for (TrimStage stage : {TrimStage::kCopy, TrimStage::kSwap, TrimStage::kRebuild}) {
    const TrimJournal j{stage, 10};
    EXPECT_EQ(EncodeJournal(j).size(), EncodeJournal(copy).size());
    const auto back = DecodeJournal(EncodeJournal(j));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->stage, stage);
    EXPECT_EQ(back->keep, 10);
  }
  // A run stopped at SWAP whose journal names the stage without padding (as
  // journals of other lengths may): moved on by a replacement, then finished.
  WriteFile("CRC.DAT", CrcData(Numbers(1, 50)));
  faults::FailNth(faults::Op::kRename, 2, dosfs::kAccessDenied);
  EXPECT_EQ(Run({"10"}), 5);
  faults::Reset();
  WriteFile("CRC.JNL", "PRUNEDUP JOURNAL 1\r\nSTAGE SWAP\r\nKEEP 10\r\n");
  ASSERT_EQ(Run({"4"}), 0);
  EXPECT_TRUE(Shows("Interrupted trim to 10 records finished.\nRecords available: 11\n")) << out_;
  EXPECT_EQ(Check().in_use, 4);
  EXPECT_FALSE(Exists("CRC.JNL"));
}

TEST_F(PruneDupTest, FailedRebuildKeepsBothCopies) {
  const std::string data = CrcData(Numbers(1, 50));
  WriteFile("CRC.DAT", data);
  // Creates: journal, CRC.TMP (later stages are written over the journal),
  // then the rebuild's new CRC.DAT.
  faults::FailNth(faults::Op::kCreate, 3, dosfs::kAccessDenied);
  EXPECT_EQ(Run({"10"}), 99);
  EXPECT_TRUE(Shows("Could not rebuild index!  Delete CRC.*\n"));
  EXPECT_EQ(ReadFile("CRC.BAK"), data);
  EXPECT_EQ(ReadFile("CRC.SAV").size(), 11u * 30);
  // The next run finishes the rebuild from CRC.SAV, then does what it is asked.
  faults::Reset();
  ASSERT_EQ(Run({"5"}), 0);
  EXPECT_TRUE(Shows("Interrupted trim to 10 records finished.\nRecords available: 11\n")) << out_;
  crcdb::CheckReport r = Check();
  ASSERT_TRUE(r.ok()) << r.problems[0];
  EXPECT_EQ(r.in_use, 5);
  EXPECT_EQ(ReadFile("CRC.BAK"), data);
}

TEST_F(PruneDupTest, LetterCaseTwinsOfTheDatabaseAreLeftAsTheyAreAndNamed) {
  const std::string data = CrcData(Numbers(1, 50));
  WriteFile("CRC.DAT", data);
  WriteFile("CRC.IX", "old index");
  WriteFile("CRC.BAK", "old backup");
  for (const char* twin : {"crc.dat", "Crc.Ix", "crc.bak"}) WriteFile(twin, twin);
  ::testing::internal::CaptureStderr();
  const int code = Run({"10"});
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(code, 0) << out_;
  for (const char* twin : {"crc.dat", "Crc.Ix", "crc.bak"}) {
    EXPECT_EQ(ReadFile(twin), twin);
    EXPECT_NE(errors.find(std::string("prunedup: ") + twin + " differs from "), std::string::npos)
        << errors;
  }
  EXPECT_NE(errors.find("Crc.Ix differs from CRC.IX only in letter case: CRC.IX is used, Crc.Ix "
                        "is left as it is\n"),
            std::string::npos)
      << errors;
  EXPECT_EQ(ReadFile("CRC.BAK"), data);
  crcdb::CheckReport r = Check();
  ASSERT_TRUE(r.ok()) << r.problems[0];
  EXPECT_EQ(r.in_use, 10);
  EXPECT_EQ(ReadFile("CRC.DAT").size(), 11u * 30);
}

TEST_F(PruneDupTest, ARunThatFinishesTheTrimItIsAskedForEndsThere) {
  // 120 records; with duplicates the trim to 100 keeps fewer than 100.
  std::vector<int32_t> twins = Numbers(1, 120);
  twins[110] = twins[109];
  for (const std::vector<int32_t>& crcs : {Numbers(1, 120), twins}) {
    SCOPED_TRACE(crcs == twins ? "duplicates" : "distinct");
    for (const char* name : {"CRC.BAK", "CRC.DAT", "CRC.IX", "CRC.MSG"})
      std::filesystem::remove(name);
    const std::string data = CrcData(crcs);
    WriteFile("CRC.DAT", data);
    std::filesystem::create_directory("CRC.BAK");  // in the way of CRC.DAT's rename
    EXPECT_EQ(Run({"100"}), 5);
    EXPECT_TRUE(Shows("The next run finishes the trim.")) << out_;
    std::filesystem::remove("CRC.BAK");
    ASSERT_EQ(Run({"100"}), 0);
    EXPECT_TRUE(Shows("Interrupted trim to 100 records finished.\nRecords available: ")) << out_;
    EXPECT_TRUE(Shows("\nOperation complete.\n")) << out_;
    EXPECT_FALSE(Shows("Renaming files.")) << out_;
    EXPECT_EQ(ReadFile("CRC.BAK"), data);
    EXPECT_EQ(Check().in_use, crcs == twins ? 99 : 100);
  }
}

TEST_F(PruneDupTest, ATrimAfterAFinishedOneKeepsTheBackupFromBeforeBoth) {
  const std::string data = CrcData(Numbers(1, 120));
  // The trim to 100 stops at its swap; the next run, asked for 50, finishes
  // it (renames 1 to 3: CRC.DAT over CRC.BAK, CRC.TMP to CRC.DAT, CRC.DAT to
  // CRC.SAV for the rebuild) and stops at its own swap (4: its journal, 5:
  // CRC.TMP over CRC.DAT); the run after that finishes the trim to 50.
  WriteFile("CRC.DAT", data);
  faults::FailNth(faults::Op::kRename, 2, dosfs::kAccessDenied);
  EXPECT_EQ(Run({"100"}), 5);
  faults::Reset();
  faults::FailNth(faults::Op::kRename, 5, dosfs::kAccessDenied);
  EXPECT_EQ(Run({"50"}), 5) << out_;
  EXPECT_TRUE(Shows("Interrupted trim to 100 records finished.")) << out_;
  EXPECT_EQ(ReadFile("CRC.BAK"), data);
  EXPECT_NE(ReadFile("CRC.JNL").find("BACKUP KEPT"), std::string::npos);
  faults::Reset();
  ASSERT_EQ(Run({"50"}), 0) << out_;
  EXPECT_TRUE(Shows("Interrupted trim to 50 records finished.")) << out_;
  EXPECT_EQ(ReadFile("CRC.BAK"), data);
  crcdb::CheckReport r = Check();
  ASSERT_TRUE(r.ok()) << r.problems[0];
  EXPECT_EQ(r.in_use, 50);
}

}  // namespace
}  // namespace qp
