/*
 * Exercises RebuildIndex, which makes the data file and its index anew from the records of an old
 * data file. A test writes raw record bytes with WriteData, runs Rebuild, and reads back the new
 * header, the B.MSG report and, through Entries, the keys of the index tree. The old records stay
 * in B.SAV until a rebuild succeeds, so the failure tests check that copy and then rebuild from
 * it. Two tests also pass in a KeyPrebuild, a tree built ahead of the rebuild, which may change
 * neither the resulting files nor the handling of an error.
 */
#include "keyedfile/rebuild.h"

#include <filesystem>
#include <optional>
#include <string>

#include "engine_fixture.h"
#include "keyedfile/tree_check.h"

namespace qp::keyedfile::testing {
namespace {

// Room for the link (4 bytes), two keys of 4 and 12 bytes of filler. It also has to hold the
// header fields, which run up to byte 20.
constexpr int32_t kLen = 24;

// A record of kLen bytes: FreeLink, then key 1 (4 chars), key 2 (4 chars), filler.
std::string Rec(const std::string& k1, const std::string& k2, int32_t link = 0) {
  // Keys are padded with blanks and cut to four characters, so "x" is stored as "x   " and "10000"
  // as "1000". A link other than 0 marks the record as deleted.
  std::string r(kLen, '.');
  uint8_t l[4];
  PutLe32(l, link);
  r.replace(0, 4, reinterpret_cast<char*>(l), 4);
  r.replace(4, 4, (k1 + "    ").substr(0, 4));
  r.replace(8, 4, (k2 + "    ").substr(0, 4));
  return r;
}

// Must agree with the layout Rec writes: key 1 at byte 4, key 2 at byte 8. The blanks stay part of
// the key.
std::string KeyOf(const uint8_t* record, int key) {
  return std::string(reinterpret_cast<const char*>(record) + (key == 1 ? 4 : 8), 4);
}

// Every file belongs to the set "B" in the fixture's temporary directory. The base SetUp comes
// first because it clears faults and status before the pool is allocated.
class RebuildTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    UsePool(8);
  }
  void WriteData(const std::string& name, const std::vector<std::string>& records,
                 const std::string& tail = "") {
    // The tail is added after the last whole record, to imitate a file cut off inside a record.
    std::string bytes(kLen, 'H');  // an old header record, never read
    for (const auto& r : records) bytes += r;
    WriteFile(name, bytes + tail);
  }
  // The key table holds two bytes for each key, the length and then the flag that allows
  // duplicates, hence the division by 2.
  int Rebuild(std::vector<uint8_t> keys = {4, 0}) {
    return RebuildIndex("B", kLen, static_cast<int>(keys.size() / 2), keys, KeyOf);
  }
  // Entries of key k of the rebuilt B.IX, as "KEY:record".
  std::vector<std::string> Entries(int key, int key_count) {
    // A row holds one page for each key, and row 0 holds the headers. With two keys of length 4 a
    // row is 1624 bytes, so page 1 of key 2 starts at 1624 + 812 = 2436.
    const std::string ix = ReadFile("B.IX");
    const int32_t row = PageSize(4) * key_count;
    const int32_t offset = PageSize(4) * (key - 1);
    std::vector<std::string> out;
    PageSource src = [&](int32_t n, IndexPage* p) {
      return DecodePage(reinterpret_cast<const uint8_t*>(ix.data()) + n * row + offset, 4, p);
    };
    // The root comes from byte 16 of this key's header and the allocated count from byte 8. The
    // entries arrive in key order, which the expected lists rely on.
    TreeCheck c = CheckTree(src, 4, false, Le32(ix, offset + 16), Le32(ix, offset + 8),
                            [&](std::string_view k, int32_t r) {
                              out.push_back(std::string(k) + ":" + std::to_string(r));
                            });
    EXPECT_EQ(c.problem, "");
    return out;
  }
};

// Link 7 marks BBBB as deleted. It leaves no gap: CCCC moves from number 3 to 2, at byte 48, and
// the file is 72 bytes with its header. A deleted record is not a rejected one, so no report
// appears.
TEST_F(RebuildTest, DeletedRecordsAreDroppedAndTheRestRenumbered) {
  WriteData("B.DAT", {Rec("AAAA", "x"), Rec("BBBB", "x", 7), Rec("CCCC", "x")});
  ASSERT_EQ(Rebuild(), 0);
  EXPECT_FALSE(Exists("B.SAV"));
  const std::string dat = ReadFile("B.DAT");
  ASSERT_EQ(dat.size(), 3u * kLen);
  EXPECT_EQ(Le32(dat, 8), 2);  // Allocated
  EXPECT_EQ(dat.substr(2 * kLen, kLen), Rec("CCCC", "x"));
  EXPECT_EQ(Entries(1, 1), (std::vector<std::string>{"AAAA:1", "CCCC:2"}));
  EXPECT_FALSE(Exists("B.MSG"));
}

// The input is 24 + 24 + 7 = 55 bytes; only the header and the one whole record, 48 bytes, come
// out.
TEST_F(RebuildTest, TrailingPartialRecordIsDropped) {
  WriteData("B.DAT", {Rec("AAAA", "x")}, "partial");
  ASSERT_EQ(Rebuild(), 0);
  EXPECT_EQ(ReadFile("B.DAT").size(), 2u * kLen);
}

// Unlike a deleted record, a rejected one keeps its place in the file. Record 3 becomes the head
// of the free list, its link -1 ends that list, and Allocated still counts it.
TEST_F(RebuildTest, LaterDuplicateIsReportedAndPutOnTheFreeList) {
  const std::string dup = Rec("SAME", "two");
  WriteData("B.DAT", {Rec("SAME", "one"), Rec("ZZZZ", "x"), dup});
  ASSERT_EQ(Rebuild(), 0);
  EXPECT_EQ(ReadFile("B.MSG"), "Key SAME\r\nwith number 1 is duplicate!\r\nData dump\r\n" + dup);
  const std::string dat = ReadFile("B.DAT");
  EXPECT_EQ(Le32(dat, 0), 3);  // FreeHead: the rejected record
  EXPECT_EQ(Le32(dat, 4), 1);
  EXPECT_EQ(Le32(dat, 8), 3);
  EXPECT_EQ(Le32(dat, 3 * kLen), -1);
  EXPECT_EQ(Entries(1, 1), (std::vector<std::string>{"SAME:1", "ZZZZ:2"}));
}

// The dump is the record's 24 raw bytes with nothing after them, so the next entry begins right
// behind the last filler byte.
TEST_F(RebuildTest, ReportEntriesFollowEachOtherWithoutLineEnds) {
  const std::string d1 = Rec("AAAA", "b"), d2 = Rec("AAAA", "c");
  WriteData("B.DAT", {Rec("AAAA", "a"), d1, d2});
  ASSERT_EQ(Rebuild(), 0);
  const std::string entry = "\r\nwith number 1 is duplicate!\r\nData dump\r\n";
  EXPECT_EQ(ReadFile("B.MSG"), "Key AAAA" + entry + d1 + "Key AAAA" + entry + d2);
}

// Record 2 is new in key 1 and collides only in key 2. If BBBB stayed in key 1, the index would
// point to a record on the free list.
TEST_F(RebuildTest, CollisionInTheSecondKeyAlsoRemovesTheFirstKeysEntry) {
  WriteData("B.DAT", {Rec("AAAA", "KKKK"), Rec("BBBB", "KKKK")});
  ASSERT_EQ(Rebuild({4, 0, 4, 0}), 0);
  EXPECT_EQ(Entries(1, 2), (std::vector<std::string>{"AAAA:1"}));
  EXPECT_EQ(Entries(2, 2), (std::vector<std::string>{"KKKK:1"}));
  EXPECT_NE(ReadFile("B.MSG").find("with number 2 is duplicate!"), std::string::npos);
}

TEST_F(RebuildTest, RecordsAfterAFirstKeyDuplicateReachTheSecondKey) {
  // The rejected record 2 is deleted, the records after it keep their numbers.
  WriteData("B.DAT", {Rec("SAME", "a"), Rec("SAME", "b"), Rec("ZZZZ", "c"), Rec("YYYY", "d")});
  ASSERT_EQ(Rebuild({4, 0, 4, 0}), 0);
  EXPECT_EQ(Entries(1, 2), (std::vector<std::string>{"SAME:1", "YYYY:4", "ZZZZ:3"}));
  EXPECT_EQ(Entries(2, 2), (std::vector<std::string>{"a   :1", "c   :3", "d   :4"}));
  EXPECT_EQ(Le32(ReadFile("B.DAT"), 0), 2);  // FreeHead: the rejected record
}

// There is no B.DAT here, so the records can come only from B.SAV, which goes away once the
// rebuild has succeeded.
TEST_F(RebuildTest, SavedCopyOfAnInterruptedRebuildIsUsed) {
  WriteData("B.SAV", {Rec("SAVE", "x")});
  ASSERT_EQ(Rebuild(), 0);
  EXPECT_FALSE(Exists("B.SAV"));
  EXPECT_EQ(Entries(1, 1), (std::vector<std::string>{"SAVE:1"}));
}

TEST_F(RebuildTest, OlderReportIsKeptWhenNothingIsRejected) {
  WriteFile("B.MSG", "older");
  WriteData("B.DAT", {Rec("AAAA", "x")});
  ASSERT_EQ(Rebuild(), 0);
  EXPECT_EQ(ReadFile("B.MSG"), "older");
}

TEST_F(RebuildTest, FailuresAndTheFilesTheyLeave) {
  EXPECT_EQ(RebuildIndex("B", 65536, 1, std::vector<uint8_t>{4, 0}, KeyOf), kRebuildRecordTooLong);
  // Has to run before a data file is written below, as it needs both names to be absent.
  EXPECT_EQ(Rebuild(), kRebuildNoDataFile);  // neither B.DAT nor B.SAV
  EXPECT_FALSE(Exists("B.DAT"));

  WriteFile("B.DAT", "");  // shorter than the header record
  EXPECT_EQ(Rebuild(), kShortRead);
  // The input already bears the name B.SAV when reading its header fails, and it stays there.
  EXPECT_TRUE(Exists("B.SAV"));
}

TEST_F(RebuildTest, AFailedRebuildKeepsItsRecordsForTheNextOne) {
  WriteData("B.DAT", {Rec("AAAA", "x"), Rec("BBBB", "x")});
  const std::string original = ReadFile("B.DAT");
  // The new data file cannot be created.
  dosfs::faults::FailNth(dosfs::faults::Op::kCreate, 1, dosfs::kAccessDenied);
  EXPECT_NE(Rebuild(), 0);
  EXPECT_FALSE(LastOk);
  EXPECT_EQ(ReadFile("B.SAV"), original);

  // Writing the index fails at close.
  dosfs::faults::Reset();
  // B.DAT has already been set aside by the first failure, so this rebuild and the last one take
  // their records from B.SAV.
  dosfs::faults::FailNth(dosfs::faults::Op::kWrite, 5, dosfs::kDiskWriteError);
  EXPECT_NE(Rebuild(), 0);
  EXPECT_EQ(ReadFile("B.SAV"), original);

  dosfs::faults::Reset();
  ASSERT_EQ(Rebuild(), 0);
  EXPECT_FALSE(Exists("B.SAV"));
  EXPECT_EQ(Entries(1, 1), (std::vector<std::string>{"AAAA:1", "BBBB:2"}));
}

TEST_F(RebuildTest, ATreeBuiltAheadGivesTheSameFilesOrIsSetAside) {
  // 600 records, some deleted, keys from a small set so that many collide.
  std::vector<std::string> records;
  for (int i = 0; i < 600; ++i) {
    // 7919 and 450 share no factor, so keys repeat exactly 450 records apart: records 0 and 450
    // both get K0. Neither is marked deleted, so the later one is reported.
    const std::string key = "K" + std::to_string((i * 7919) % 450);
    records.push_back(Rec(key, "x", i % 17 == 3 ? -1 : 0));
  }
  std::vector<std::string> others = records;
  std::swap(others[10], others[500]);  // the same keys, in another order

  const std::vector<std::string> outputs = {"B.DAT", "B.IX", "B.MSG"};
  auto run = [&](int32_t buffers, const std::vector<std::string>* built_from) {
    // A B.MSG from the run before would outlive a rebuild that rejects nothing, so the outputs are
    // removed to compare only what this run wrote.
    for (const auto& name : outputs) std::filesystem::remove(name);
    WriteData("B.DAT", records);
    WriteData("B.OTH", built_from != nullptr ? *built_from : records);
    ReleasePagePool();
    UsePool(buffers);
    std::vector<std::string> files;
    {
      std::optional<KeyPrebuild> prebuild;
      if (built_from != nullptr) {
        auto source = dosfs::File::Open("B.OTH", dosfs::OpenMode::kReadOnly);
        EXPECT_TRUE(source.ok());
        const uint8_t keys[] = {4, 0};
        prebuild.emplace(std::move(source.value()), kLen, 600, kLen, 1, keys, KeyOf);
      }
      EXPECT_EQ(RebuildIndex("B", kLen, 1, std::vector<uint8_t>{4, 0}, KeyOf,
                             prebuild ? &*prebuild : nullptr),
                0);
    }
    for (const auto& name : outputs) files.push_back(ReadFile(name));
    return files;
  };
  for (int32_t buffers : {64, 8}) {  // the tree fits the pool; it does not
    SCOPED_TRACE(buffers);
    const auto expected = run(buffers, nullptr);
    // Without rejected records the comparisons below would not cover the report or the free list.
    ASSERT_FALSE(expected[2].empty());  // duplicates were reported
    EXPECT_EQ(run(buffers, &records), expected);
    // The tree was built from records in another order, so it does not fit B.DAT and the result
    // must come from the records themselves.
    EXPECT_EQ(run(buffers, &others), expected);
  }
}

TEST_F(RebuildTest, AFailureWhileATreeIsBuiltAheadStopsItBeforeTheFilesClose) {
  // The tree is built from many records while the rebuild fails on its
  // second: the report of its duplicate cannot be created. The thread still
  // owns the pool then; the failed rebuild closes its files only after it has
  // stopped and joined it (a use of the pool before that ends the program).
  std::vector<std::string> records = {Rec("AAAA", "x"), Rec("AAAA", "x")};
  // Rec cuts the numbers to four characters, so from i = 9000 on ("10000") the keys repeat. That
  // leaves 9000 different ones, 1000 to 9999.
  for (int i = 0; i < 100000; ++i) records.push_back(Rec(std::to_string(1000 + i), "x"));
  WriteData("B.DAT", records);
  const std::string original = ReadFile("B.DAT");
  ReleasePagePool();
  UsePool(4096);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The first failed round leaves the records under the name B.SAV, so later rounds open that.
    auto source = dosfs::File::Open(round == 0 ? "B.DAT" : "B.SAV", dosfs::OpenMode::kReadOnly);
    ASSERT_TRUE(source.ok());
    const uint8_t keys[] = {4, 0};
    KeyPrebuild prebuild(std::move(source.value()), kLen, 100002, kLen, 1, keys, KeyOf);
    // Starts the count of creations anew in each round, so that the third one is again the report.
    dosfs::faults::Reset();
    dosfs::faults::FailNth(dosfs::faults::Op::kCreate, 3, dosfs::kAccessDenied);  // B.MSG
    EXPECT_EQ(RebuildIndex("B", kLen, 1, std::vector<uint8_t>{4, 0}, KeyOf, &prebuild),
              dosfs::kAccessDenied);
    EXPECT_EQ(ReadFile("B.SAV"), original);
  }
  dosfs::faults::Reset();
  ASSERT_EQ(Rebuild(), 0);
  EXPECT_EQ(Entries(1, 1).size(), 9001u);  // AAAA and the 9,000 four-digit keys
}

}  // namespace
}  // namespace qp::keyedfile::testing
