/*
 * Tests the record and index files of the engine through their public calls and through the bytes
 * on disk. Most tests create a set "T", add or delete records and keys, close it, and then check
 * the file sizes and header fields at fixed offsets. Byte 20 of the data file is the marker of a
 * set open for changes: it is 1 from creation on and 0 after a close, even a failed one. Tests
 * that add keys allocate a page pool first, while those that only handle records do without. Two
 * tests drive EngineFile directly, below the level of sets.
 */
#include <algorithm>
#include <cstring>

#include "engine_fixture.h"
#include "keyedfile/btree.h"
#include "keyedfile/file_primitives.h"
#include "platform/runtime.h"

namespace qp::keyedfile::testing {
namespace {

using RecordFileTest = EngineTest;

// The first four bytes are the link of the free list and must be 0 in a record in use, whatever
// the fill. The length must be at least 4.
std::vector<uint8_t> Record(int32_t length, uint8_t fill) {
  std::vector<uint8_t> r(static_cast<size_t>(length), fill);
  PutLe32(r.data(), 0);
  return r;
}

// The limits are tried from outside: 20 bytes is one too few for a record and 21, at the end, is
// enough; 101 keys are too many; a key may be neither 0 bytes long nor 31 in a 30-byte record.
TEST_F(RecordFileTest, CreateRejectsBadArgumentsAndLeavesNoFiles) {
  struct Case {
    int32_t record_length;
    int key_count;
    std::vector<uint8_t> keys;
    int code;
  } cases[] = {
      {20, 1, {4, 0}, kRecordLengthTooSmall},
      {30, 101, std::vector<uint8_t>(202, 4), kBadKeyCount},
      {30, -1, {}, kBadKeyCount},
      {30, 1, {0, 0}, kBadKeyLength},
      {30, 2, {4, 0, 31, 0}, kBadKeyLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // A pointer that is not null, so the check below proves that a failed creation itself sets it
    // to null. It is never followed.
    FileSet* set = reinterpret_cast<FileSet*>(1);
    EXPECT_EQ(CreateFileSet(set, "T", c.record_length, c.key_count, c.keys), c.code);
    EXPECT_FALSE(LastOk);
    EXPECT_EQ(LastError, c.code);
    EXPECT_EQ(set, nullptr);
    EXPECT_FALSE(Exists("T.DAT"));
    EXPECT_FALSE(Exists("T.IX"));
  }
  FileSet* set = Create("T", 21, {});
  ASSERT_NE(set, nullptr);
  EXPECT_TRUE(LastOk);
}

TEST_F(RecordFileTest, CreateEmptiesExistingFilesAndRemovesTheDiaFile) {
  WriteFile("T.DAT", std::string(500, 'x'));
  WriteFile("T.IX", std::string(5000, 'x'));
  WriteFile("T.DIA", "old");
  FileSet* set = Create("T", 30, {4, 0});
  ASSERT_NE(set, nullptr);
  EXPECT_FALSE(Exists("T.DIA"));
  // What is left is one header record of 30 bytes and one header row of the index. A page is 6 +
  // 62 * (key length + 9) bytes, which gives 812 for length 4.
  EXPECT_EQ(ReadFile("T.DAT").size(), 30u);
  EXPECT_EQ(ReadFile("T.IX").size(), 812u);
  // A set without keys removes an index file of the same name.
  ASSERT_EQ(CloseFileSet(set), 0);
  ASSERT_NE(Create("T", 30, {}), nullptr);
  EXPECT_FALSE(Exists("T.IX"));
}

// Deleting 2 and then 3 makes the list 3 -> 2 -> end. Adding takes from its head, so the numbers
// come back as 3 and 2, and only then does the file grow to record 6.
TEST_F(RecordFileTest, FreeListIsReusedLastReleasedFirst) {
  FileSet* set = Create("T", 30, {});
  auto rec = Record(30, 0xAB);
  int32_t n = 0;
  for (int32_t expected : {1, 2, 3, 4, 5}) {
    ASSERT_EQ(AddRecord(set, n, rec.data()), 0);
    EXPECT_EQ(n, expected);
  }
  ASSERT_EQ(DeleteRecord(set, 2), 0);
  ASSERT_EQ(DeleteRecord(set, 3), 0);
  // Five allocated less two on the free list.
  EXPECT_EQ(UsedRecords(set), 3);

  std::vector<uint8_t> got(30);
  ASSERT_EQ(GetRecord(set, 2, got.data()), 0);
  EXPECT_EQ(GetLe32(got.data()), -1);  // first on an empty list
  EXPECT_EQ(got[4], 0xAB);             // the rest stays as it was
  ASSERT_EQ(GetRecord(set, 3, got.data()), 0);
  EXPECT_EQ(GetLe32(got.data()), 2);

  for (int32_t expected : {3, 2, 6}) {
    ASSERT_EQ(AddRecord(set, n, rec.data()), 0);
    EXPECT_EQ(n, expected);
  }
  EXPECT_EQ(UsedRecords(set), 6);
}

// Number 0 is the header itself; writing a record there would destroy the free list head and the
// counts.
TEST_F(RecordFileTest, PutRecordZeroIsRefusedAndHeaderKept) {
  FileSet* set = Create("T", 30, {});
  const std::string before = ReadFile("T.DAT");
  auto rec = Record(30, 0x11);
  EXPECT_EQ(PutRecord(set, 0, rec.data()), kPutRecordZero);
  EXPECT_EQ(LastError, kPutRecordZero);
  EXPECT_EQ(ReadFile("T.DAT"), before);
}

TEST_F(RecordFileTest, ReadingPastTheEndGivesShortRead) {
  FileSet* set = Create("T", 30, {});
  std::vector<uint8_t> got(30);
  EXPECT_EQ(GetRecord(set, 1, got.data()), kShortRead);
  EXPECT_EQ(GetRecord(set, 0, got.data()), 0);  // the header record
  // Byte 20 of the header, the marker, already set on disk by the creation.
  EXPECT_EQ(got[20], 1);
}

// Closing sets the caller's pointer to null but cannot reach other copies of it. Both the copy and
// the null pointer must be answered with the same code.
TEST_F(RecordFileTest, ClosingTwiceGivesSetNotOpen) {
  FileSet* set = Create("T", 30, {4, 0});
  FileSet* copy = set;
  ASSERT_EQ(CloseFileSet(set), 0);
  EXPECT_EQ(set, nullptr);
  EXPECT_EQ(CloseFileSet(copy), kSetNotOpen);
  EXPECT_EQ(CloseFileSet(set), kSetNotOpen);
}

TEST_F(RecordFileTest, CrcSetHeadersAfterCleanClose) {
  UsePool(8);
  FileSet* set = Create("CRC", 30, {4, 0});
  const std::string open_bytes = ReadFile("CRC.DAT");
  EXPECT_EQ(static_cast<uint8_t>(open_bytes[20]), 1);  // open for changes
  auto rec = Record(30, 0);
  for (int i = 1; i <= 3; ++i) {
    int32_t n = 0;
    ASSERT_EQ(AddRecord(set, n, rec.data()), 0);
    char key[4] = {'K', 'E', 'Y', static_cast<char>('0' + i)};
    ASSERT_EQ(AddKey(set, 1, n, std::string_view(key, 4)), 0);
  }
  EXPECT_EQ(static_cast<uint8_t>(ReadFile("CRC.DAT")[20]), 1);
  ASSERT_EQ(CloseFileSet(set), 0);

  const std::string dat = ReadFile("CRC.DAT");
  // The header record and three records of 30 bytes.
  ASSERT_EQ(dat.size(), 120u);
  // The header fields in order: head of the free list (-1 for none), number of free records,
  // Allocated, record length, number of keys, and the marker.
  EXPECT_EQ(Le32(dat, 0), -1);
  EXPECT_EQ(Le32(dat, 4), 0);
  EXPECT_EQ(Le32(dat, 8), 3);
  EXPECT_EQ(Le32(dat, 12), 30);
  EXPECT_EQ(Le32(dat, 16), 1);
  EXPECT_EQ(dat[20], 0);

  const std::string ix = ReadFile("CRC.IX");
  // Two rows of 812 bytes, the header row and page 1. The index header has the same layout, with
  // the page size at 12 and the root page at 16.
  ASSERT_EQ(ix.size(), 1624u);
  EXPECT_EQ(Le32(ix, 0), -1);
  EXPECT_EQ(Le32(ix, 4), 0);
  EXPECT_EQ(Le32(ix, 8), 1);
  EXPECT_EQ(Le32(ix, 12), 812);
  EXPECT_EQ(Le32(ix, 16), 1);
  EXPECT_EQ(ix[20], 0);
  // Page 1: three items, written with only the items in use.
  EXPECT_EQ(ix[812], 3);
  // The first item starts at byte 6 of the page: its record number there, the key's length at 14
  // and the text from 15 on, 13 bytes in all.
  EXPECT_EQ(Le32(ix, 812 + 6), 1);
  EXPECT_EQ(ix[812 + 14], 4);
  EXPECT_EQ(ix.substr(812 + 15, 4), "KEY1");
}

TEST_F(RecordFileTest, ZerosAFileGrowsByAreReadBeforeTheyAreWritten) {
  // A created file: the zeros are read from nowhere, a write among them
  // stays, and Flush gives the file its whole length.
  EngineFile created;
  ASSERT_EQ(created.Create("NEW.IX"), 0);
  created.SetWindow(64);
  ASSERT_EQ(created.WriteAt(0, "HEAD", 4), 0);
  ASSERT_EQ(created.ExtendWithZeros(300), 0);
  ASSERT_EQ(created.WriteThrough(100, "PAGE", 4), 0);
  // Filled with a value other than 0, so that zeros in the result must have been put there by
  // ReadAt.
  std::vector<uint8_t> got(300, 0xEE);
  ASSERT_EQ(created.ReadAt(0, got.data(), got.size()), 0);
  std::vector<uint8_t> want(300, 0);
  std::memcpy(want.data(), "HEAD", 4);
  std::memcpy(want.data() + 100, "PAGE", 4);
  EXPECT_EQ(got, want);
  // Bytes 296 to 303 would pass the length of 300, which counts as the end although the file on
  // disk is still shorter.
  EXPECT_EQ(created.ReadAt(296, got.data(), 8), kShortRead);  // the end stays the end
  EXPECT_LT(ReadFile("NEW.IX").size(), 300u);
  ASSERT_EQ(created.Flush(), 0);
  EXPECT_EQ(ReadFile("NEW.IX"), std::string(want.begin(), want.end()));
  ASSERT_EQ(created.Close(), 0);

  // A file opened: its length is not known, so the zeros are written.
  WriteFile("OLD.IX", "0123456789");
  EngineFile opened;
  ASSERT_EQ(opened.Open("OLD.IX"), 0);
  // Grows the 10 bytes to 16, which accounts for the six zeros expected at the end.
  ASSERT_EQ(opened.ExtendWithZeros(16), 0);
  ASSERT_EQ(opened.ExtendWithZeros(8), 0);  // never shortens
  ASSERT_EQ(opened.Close(), 0);
  EXPECT_EQ(ReadFile("OLD.IX"), std::string("0123456789") + std::string(6, '\0'));
}

TEST_F(RecordFileTest, AMappedFileEndsWithTheBytesAndLengthOfAnUnmappedOne) {
  // The same pieces written to two created files, one mapped after its first
  // writes: reads see the same bytes, and each Flush (which ends the
  // mapping's reserved room) leaves the same file, also after the mapped one
  // grows by far more than its first room.
  EngineFile plain;
  EngineFile mapped;
  ASSERT_EQ(plain.Create("PLAIN.IX"), 0);
  ASSERT_EQ(mapped.Create("MAPPED.IX"), 0);
  plain.SetWindow(64);
  mapped.SetWindow(64);
  std::vector<std::pair<int64_t, std::string>> pieces = {
      {0, "HEAD"}, {100, "PAGE1"}, {5000, "PAGE2"}, {96, "OVER"}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int64_t grow = round == 0 ? 6000 : 9000000;
    for (EngineFile* f : {&plain, &mapped}) {
      ASSERT_EQ(f->WriteAt(0, "HDR0", 4), 0);
      // Called in both rounds, because the Flush that ended the first one also ended the room the
      // mapping had reserved.
      if (f == &mapped) f->MapForRandomAccess();
      ASSERT_EQ(f->ExtendWithZeros(grow), 0);
      for (const auto& [offset, bytes] : pieces) {
        // The shift of 7 bytes puts the second round's pieces in other places. In round 0 "HEAD"
        // lands on "HDR0", so a write through must also win over an earlier WriteAt.
        ASSERT_EQ(f->WriteThrough(offset + round * 7, bytes.data(), bytes.size()), 0);
      }
      ASSERT_EQ(f->WriteAt(grow - 3, "END", 3), 0);
    }
    // Different fills, so that bytes a read failed to deliver would not compare equal.
    std::vector<uint8_t> a(200, 1), b(200, 2);
    size_t got_a = 0, got_b = 0;
    // Asks for 200 bytes with 100 left before the end; ReadSomeAt reports the 100 it got instead
    // of failing.
    ASSERT_EQ(plain.ReadSomeAt(grow - 100, a.data(), a.size(), &got_a), 0);
    ASSERT_EQ(mapped.ReadSomeAt(grow - 100, b.data(), b.size(), &got_b), 0);
    EXPECT_EQ(got_a, 100u);
    EXPECT_EQ(got_b, got_a);
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + 100, b.begin()));
    ASSERT_EQ(plain.Flush(), 0);
    ASSERT_EQ(mapped.Flush(), 0);
    EXPECT_EQ(ReadFile("MAPPED.IX").size(), static_cast<size_t>(grow));
    // Compared inside EXPECT_TRUE so that a mismatch does not print both files, which reach 9 MB.
    EXPECT_TRUE(ReadFile("MAPPED.IX") == ReadFile("PLAIN.IX"));
  }
  ASSERT_EQ(plain.Close(), 0);
  ASSERT_EQ(mapped.Close(), 0);
  EXPECT_TRUE(ReadFile("MAPPED.IX") == ReadFile("PLAIN.IX"));
}

// Key 1 takes 812 bytes of each row and key 2, with length 10, 6 + 62 * 19 = 1184. Page 1 of key 2
// therefore lies at 1996 + 812, and its row has room for a page of key 1 that is not in use.
TEST_F(RecordFileTest, KeyAreasFollowEachOtherInsideARow) {
  UsePool(8);
  FileSet* set = Create("T", 30, {4, 0, 10, 1});
  EXPECT_EQ(set->spaces[1].row_offset, 0);
  EXPECT_EQ(set->spaces[2].row_offset, 812);
  EXPECT_EQ(set->row_size, 812 + 6 + 62 * 19);
  ASSERT_EQ(AddKey(set, 2, 7, "SECOND"), 0);
  ASSERT_EQ(CloseFileSet(set), 0);
  const std::string ix = ReadFile("T.IX");
  const size_t row = 812 + 1184;
  ASSERT_EQ(ix.size(), 2 * row);
  EXPECT_EQ(Le32(ix, 812 + 16), 1);  // key 2's root
  EXPECT_EQ(ix[812 + 20], 1);        // duplicates allowed
  EXPECT_EQ(Le32(ix, 16), 0);        // key 1 stays empty
  EXPECT_EQ(ix[row + 812], 1);       // page 1 of key 2
  EXPECT_EQ(ix.substr(row + 812 + 15, 6), "SECOND");
}

// Both kinds of slash end a directory name, so a dot before the last one is no extension. In
// "CRC.OLD.X" only the last extension is replaced.
TEST_F(RecordFileTest, ForceExtensionReplacesOnlyAnExtensionOfTheLastName) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {{"CRC", "CRC.DAT"},
               {"CRC.X", "CRC.DAT"},
               {"..\\CRC", "..\\CRC.DAT"},
               {"A.B\\CRC", "A.B\\CRC.DAT"},
               {"CRC.OLD.X", "CRC.OLD.DAT"},
               {"./CRC", "./CRC.DAT"},
               {"../db.v2/CRC", "../db.v2/CRC.DAT"}};
  for (const auto& c : cases) EXPECT_EQ(ForceExtension(c.name, "DAT"), c.want) << c.name;
}

// The same DOS error can give different codes: 3 is 9900 for a creation but 9903 for an open. 0
// stays 0.
TEST(EngineCodeTest, DosErrorsMapByPrimitive) {
  struct Case {
    Primitive p;
    int dos;
    int code;
  } cases[] = {
      {Primitive::kCreate, 3, 9900},  {Primitive::kCreate, 4, 9901},
      {Primitive::kCreate, 5, 10140}, {Primitive::kOpen, 2, 9903},
      {Primitive::kOpen, 3, 9903},    {Primitive::kOpen, 4, 9901},
      {Primitive::kOpen, 12, 10150},  {Primitive::kOpen, 5, 10140},
      {Primitive::kClose, 6, 9904},   {Primitive::kClose, 5, 10140},
      {Primitive::kDelete, 2, 9903},  {Primitive::kDelete, 5, 10140},
      {Primitive::kRename, 3, 9903},  {Primitive::kRename, 17, 9900},
      {Primitive::kRename, 5, 10140}, {Primitive::kPosition, 6, 9904},
      {Primitive::kRead, 6, 9904},    {Primitive::kRead, 100, 10140},
      {Primitive::kWrite, 6, 9904},   {Primitive::kWrite, 101, 10075},
      {Primitive::kWrite, 5, 10140},  {Primitive::kWrite, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EngineCode(c.p, c.dos), c.code) << static_cast<int>(c.p) << " " << c.dos;
  }
}

TEST_F(RecordFileTest, FailedCloseStillClosesAndClearsTheMarker) {
  UsePool(8);
  FileSet* set = Create("T", 30, {4, 0});
  ASSERT_EQ(AddKey(set, 1, 1, "ABCD"), 0);
  // The first write of the close is the dirty page.
  dosfs::faults::FailNth(dosfs::faults::Op::kWrite, 1, dosfs::kDiskWriteError);
  // The caller gets the code of the close, not that of the write that failed inside it.
  EXPECT_EQ(CloseFileSet(set), kCloseFailed);
  EXPECT_EQ(set, nullptr);
  // Create kept its own copy of the pointer. TearDown relies on this same check to pass over sets
  // already closed.
  EXPECT_FALSE(IsRegistered(open_sets_[0]));
  EXPECT_EQ(ReadFile("T.DAT")[20], 0);
  // No buffer refers to the closed set any more.
  bool refers = false;
  // The lambda captures nothing; the flag reaches it through the void pointer, and |= keeps a hit
  // from any buffer.
  PoolRing([](const BufferView& b, void* r) { *static_cast<bool*>(r) |= b.owner != nullptr; },
           &refers);
  EXPECT_FALSE(refers);
}

TEST_F(RecordFileTest, TerminationStepClosesOpenSets) {
  int code = RunProgram([] {
    StartKeyedFileEngine();
    FileSet* set = nullptr;
    const uint8_t keys[] = {4, 0};
    if (CreateFileSet(set, "T", 30, 1, keys) != 0) return 1;
    std::vector<uint8_t> rec(30, 0);
    int32_t n = 0;
    (void)AddRecord(set, n, rec.data());
    // The program ends normally with the set open, so only the termination step can have cleared
    // the marker and written the count of 1.
    return 0;  // left open
  });
  EXPECT_EQ(code, 0);
  const std::string dat = ReadFile("T.DAT");
  ASSERT_EQ(dat.size(), 60u);
  EXPECT_EQ(dat[20], 0);
  EXPECT_EQ(Le32(dat, 8), 1);
}

}  // namespace
}  // namespace qp::keyedfile::testing
