/*
 * Checks how many buffers a memory budget yields, which page gives up its buffer, when changed
 * pages reach the disk and what becomes of freed ones. MakePages lays down pages with known
 * contents and empties the pool; GetPage then moves each page it fetches to the recent end of the
 * ring, and RingPages shows that order. Comparing it with the bytes of T.IX tells whether a page
 * came from memory or from disk, so the tests also write to the file behind the pool's back.
 */
#include "engine_fixture.h"
#include "keyedfile/btree.h"
#include "keyedfile/index_page.h"
#include "keyedfile/tree_check.h"

namespace qp::keyedfile::testing {
namespace {

using PagePoolTest = EngineTest;

// Lists the page numbers from the least to the most recently used buffer, with 0 for a buffer that
// holds no page. PoolRing hands &pages back to the callback as an untyped pointer, so the cast
// must match its type.
std::vector<int32_t> RingPages() {
  std::vector<int32_t> pages;
  PoolRing(
      [](const BufferView& b, void* v) {
        static_cast<std::vector<int32_t>*>(v)->push_back(b.owner ? b.page_number : 0);
      },
      &pages);
  return pages;
}

// Makes pages 1..n of key 1, each holding one item whose record is its number.
void MakePages(FileSet* set, int n) {
  // Expects a key without pages, so that NewPage gives out 1, 2, 3 and so on.
  for (int i = 1; i <= n; ++i) {
    int32_t number = 0;
    PageBuffer* b = NewPage(set, 1, number);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(number, i);
    b->page.item_count = 1;
    PageItem item;
    item.record_number = i;
    item.SetKey("P" + std::to_string(i));
    b->page.SetItem(1, item);
    MarkDirty(b);
  }
  // Passing true also releases the buffers, so a test starts with none of these pages in memory
  // and its first GetPage reads from disk.
  ASSERT_EQ(FlushSetPages(set, true), 0);
}

TEST_F(PagePoolTest, AllocationNeedsRoomForEightBuffers) {
  const int64_t keep = 20000;
  // One byte short of eight buffers once the 20000 bytes to be kept free are taken off. Only seven
  // would fit, and the pool is refused as a whole instead of being made smaller.
  SetPageMemoryBytes(keep + 8 * PageBufferBytes() - 1);
  int32_t got = -1;
  EXPECT_EQ(AllocatePagePool(20000, &got), kTooFewPageBuffers);
  EXPECT_EQ(LastError, kTooFewPageBuffers);
  // Set to 0 even on failure; the -1 above would show an untouched value.
  EXPECT_EQ(got, 0);
  EXPECT_EQ(PagePoolSize(), 0);
  SetPageMemoryBytes(keep + 8 * PageBufferBytes());
  EXPECT_EQ(AllocatePagePool(20000, &got), 0);
  EXPECT_EQ(got, 8);
}

TEST_F(PagePoolTest, BuffersForShortKeysTakeLessMemoryYetHoldLongerKeys) {
  EXPECT_LT(PageBufferBytes(4) * 2, PageBufferBytes(30));
  // About as much as the page takes on disk, plus the buffer's bookkeeping.
  EXPECT_LT(PageBufferBytes(4), PageSize(4) + 200);

  SetPageMemoryBytes(PageBufferBytes(4) * 8);
  int32_t got = 0;
  ASSERT_EQ(AllocatePagePool(0, &got, 4), 0);
  ASSERT_EQ(got, 8);
  // A pool sized for 4-byte keys still serves a file of 30-byte keys.
  FileSet* set = Create("LONG", 40, {30, 0});
  const std::string key(26, 'k');  // and four digits: 30 bytes
  // 300 keys at 62 to a page need at least five leaves and a root, so splits happen while the
  // buffers hold keys longer than the pool was sized for.
  for (int32_t r = 1000; r < 1300; ++r) ASSERT_EQ(AddKey(set, 1, r, key + std::to_string(r)), 0);
  int64_t entries = 0;
  TreeCheck check = CheckTree(PoolPageSource(set, 1), 30, false, set->spaces[1].root,
                              set->spaces[1].allocated, [&](std::string_view k, int32_t) {
                                EXPECT_EQ(k.substr(0, 26), key);
                                EXPECT_EQ(k.size(), 30u);
                                ++entries;
                              });
  EXPECT_EQ(check.problem, "");
  EXPECT_EQ(entries, 300);
}

TEST(PageMemoryForIndexTest, HoldsTheWholeIndexWhenTheMachineHasRoom) {
  constexpr int64_t kGiB = int64_t{1} << 30;
  // A quarter of 16 GiB is 4 GiB, ample for this index. A quarter of 512 MiB is about 134 million
  // bytes, less than the index needs, so that case falls back to the default.
  const int64_t big = 200000;  // pages: 162 MB of 4-byte-key pages
  struct Case {
    int64_t pages;
    int64_t physical;
    int64_t expected;
    const char* what;
  } cases[] = {
      {1000, 16 * kGiB, 1000 * PageBufferBytes(4) + 20000, "small index: that index only"},
      {3, 16 * kGiB, kMinIndexPoolBuffers * PageBufferBytes(4) + 20000, "tiny index: the least"},
      {big, 16 * kGiB, big * PageBufferBytes(4) + 20000, "fits: the whole index"},
      {big, 512 * 1024 * 1024, kDefaultPageMemoryBytes, "more than a quarter of memory"},
      {big, 0, kDefaultPageMemoryBytes, "memory unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The memory size is passed in, so the result does not depend on the machine running the test.
    // The 20000 bytes come on top of the buffers, to be kept free when the pool is allocated.
    EXPECT_EQ(PageMemoryForIndex(c.pages, 4, c.physical, 20000), c.expected);
  }
}

TEST_F(PagePoolTest, LeastRecentlyUsedPageIsReadAnewAfterEviction) {
  UsePool(8);
  FileSet* set = Create("T", 30, {4, 0});
  MakePages(set, 9);
  // Pages 1 to 8 fill the eight buffers, and page 9 takes that of page 1, the one unused for
  // longest.
  for (int i = 1; i <= 9; ++i) ASSERT_NE(GetPage(set, 1, i), nullptr);
  EXPECT_EQ(RingPages(), (std::vector<int32_t>{2, 3, 4, 5, 6, 7, 8, 9}));
  // Page 1 is no longer held: a change on disk shows when it is fetched again.
  {
    EngineFile& f = set->index_file;
    uint8_t rec[4];
    PutLe32(rec, 4242);
    // Offset 6 in a page is the record number of its first item. The write bypasses the pool, so
    // the new value can be seen only if the page is read again.
    ASSERT_EQ(f.WriteThrough(PageOffset(set, 1, 1) + 6, rec, 4), 0);
  }
  PageBuffer* b = GetPage(set, 1, 1);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->page.RecordNumber(1), 4242);
  EXPECT_EQ(RingPages(), (std::vector<int32_t>{3, 4, 5, 6, 7, 8, 9, 1}));
}

TEST_F(PagePoolTest, DirtyPageIsWrittenBeforeItsBufferIsReused) {
  UsePool(8);
  FileSet* set = Create("T", 30, {4, 0});
  MakePages(set, 9);
  PageBuffer* b = GetPage(set, 1, 1);
  PageItem changed = b->page.Item(1);
  changed.record_number = 777;
  b->page.SetItem(1, changed);
  MarkDirty(b);
  // MarkDirty alone writes nothing: the file still has record number 1.
  const std::string before = ReadFile("T.IX");
  EXPECT_EQ(Le32(before, 812 + 6), 1);
  // Pages 2 to 8 take the seven empty buffers, so page 9 is the one that pushes out page 1 and
  // forces the write.
  for (int i = 2; i <= 9; ++i) ASSERT_NE(GetPage(set, 1, i), nullptr);
  EXPECT_EQ(Le32(ReadFile("T.IX"), 812 + 6), 777);
}

TEST_F(PagePoolTest, FreedBuffersGatherAtTheLeastRecentEnd) {
  UsePool(8);
  FileSet* set = Create("T", 30, {4, 0});
  MakePages(set, 6);
  for (int i = 1; i <= 6; ++i) ASSERT_NE(GetPage(set, 1, i), nullptr);
  ASSERT_EQ(FreePage(GetPage(set, 1, 3)), 0);
  ASSERT_EQ(FreePage(GetPage(set, 1, 5)), 0);
  // Two buffers were never used and two lost their page, which gives four zeros. They are at the
  // front so that they are taken before any buffer still holding a page.
  EXPECT_EQ(RingPages(), (std::vector<int32_t>{0, 0, 0, 0, 1, 2, 4, 6}));
  EXPECT_EQ(set->spaces[1].free_head, 5);
  EXPECT_EQ(set->spaces[1].free_count, 2);
  // A new page takes the freed number last released first, in an empty buffer.
  int32_t n = 0;
  PageBuffer* fresh = NewPage(set, 1, n);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(fresh->page.item_count, 0);
  // The new page took one empty buffer and moved to the recent end; pages 1, 2, 4 and 6 keep their
  // buffers and their order.
  EXPECT_EQ(RingPages(), (std::vector<int32_t>{0, 0, 0, 1, 2, 4, 6, 5}));
}

TEST_F(PagePoolTest, PagesOutsideTheSpaceOrDamagedAreRefused) {
  UsePool(8);
  FileSet* set = Create("T", 30, {4, 0});
  MakePages(set, 2);
  // Only pages 1 and 2 are allocated, so 3 lies past the end of the space and 0 below its first
  // page.
  EXPECT_EQ(GetPage(set, 1, 3), nullptr);
  EXPECT_EQ(LastError, kDamagedFile);
  EXPECT_EQ(GetPage(set, 1, 0), nullptr);
  // A page whose item count reads as 63.
  uint8_t bad[2];
  PutLe16(bad, 63);
  // This works because MakePages released the buffers. Were page 2 still held, GetPage would
  // return the good copy in memory.
  ASSERT_EQ(set->index_file.WriteThrough(PageOffset(set, 1, 2), bad, 2), 0);
  EXPECT_EQ(GetPage(set, 1, 2), nullptr);
  EXPECT_EQ(LastError, kDamagedFile);
  // The buffer that failed holds nothing: page 1 is still found and good.
  for (int32_t p : RingPages()) EXPECT_NE(p, 2);
  ASSERT_NE(GetPage(set, 1, 1), nullptr);
}

TEST_F(PagePoolTest, FlushWritesOnlyTheItemsInUse) {
  UsePool(8);
  FileSet* set = Create("T", 30, {4, 0});
  int32_t n = 0;
  PageBuffer* b = NewPage(set, 1, n);
  b->page.item_count = 2;
  PageItem a, bb;
  a.SetKey("AAAA");
  bb.SetKey("BBBB");
  b->page.SetItem(1, a);
  b->page.SetItem(2, bb);
  MarkDirty(b);
  // Mark the bytes after the two items so that a longer write would show.
  std::string marker(812 - 32, 'M');
  // Starts at 812 + 6 + 2 * 13 and runs to the end of page 1. It has to be written before the
  // flush, or a flush of the full page would go unnoticed.
  ASSERT_EQ(set->index_file.WriteThrough(812 + 32, marker.data(), marker.size()), 0);
  ASSERT_EQ(FlushSetPages(set, false), 0);
  const std::string ix = ReadFile("T.IX");
  EXPECT_EQ(ix.substr(812 + 32), marker);
  EXPECT_EQ(ix.substr(812 + 15, 4), "AAAA");
  EXPECT_EQ(RingPages().back(), 1);  // still held without release
}

}  // namespace
}  // namespace qp::keyedfile::testing
