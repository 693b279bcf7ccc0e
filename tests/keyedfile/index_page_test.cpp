/*
 * Checks key comparison, the search within a page and the page's byte format, all in memory
 * without files or a pool. CompareKeys is first pinned down by a table of cases and then serves as
 * the reference for SearchPage, which is run on random pages with several key strides and counting
 * methods. The format tests encode a page, compare its bytes and decode them again, then damage
 * single fields to see them refused.
 */
#include "keyedfile/index_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "keyedfile/engine_status.h"

namespace qp::keyedfile {
namespace {

TEST(CompareKeysTest, OrdersBytesUnsignedThenLengthThenRecord) {
  struct Case {
    std::string a, b;
    int32_t ra, rb;
    // Decides whether ra and rb break a tie between equal keys: "K" with records 7 and 9 gives -1
    // when true and 0 when false.
    bool dup;
    int want;
  } cases[] = {
      {"AB", "ABC", 0, 0, false, -1},  {"ABC", "AB", 0, 0, false, 1},
      {"ABC", "ABD", 0, 0, false, -1}, {"\x80", "\x7f", 0, 0, false, 1},
      {"", "", 0, 0, false, 0},        {"", "A", 0, 0, false, -1},
      {"K", "K", 7, 9, true, -1},      {"K", "K", 9, 7, true, 1},
      {"K", "K", 7, 7, true, 0},       {"K", "K", 7, 9, false, 0},
      {"K", "K", -5, 3, true, -1},  // signed record numbers
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareKeys(c.a, c.b, c.ra, c.rb, c.dup), c.want) << c.a << " " << c.b;
  }
}

// Builds a page whose item i has record number i. The keys must come in ascending order, because
// nothing here sorts them and SearchPage relies on the order.
IndexPage PageOf(std::vector<std::string> keys) {
  IndexPage p;
  for (const auto& k : keys) {
    PageItem item;
    item.SetKey(k);
    item.record_number = p.item_count + 1;
    p.SetItem(++p.item_count, item);
  }
  return p;
}

TEST(SearchPageTest, ShortAndLongKeySearchesAgreeWithCompareKeys) {
  // Pages of short keys (compared as numbers) and of long ones (byte by
  // byte) against a linear scan with CompareKeys; keys of every length up to
  // the stride, bytes from a small alphabet with 00 and FF so that prefixes,
  // equal keys and unsigned order all come up.
  std::mt19937 random(7);
  const uint8_t alphabet[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
  auto random_key = [&](int stride) {
    // Lengths run from 0 to stride inclusive. With 00 in the alphabet, an empty key and a key of
    // one zero byte both occur; they differ only in length, which a comparison of zero-padded
    // numbers alone would miss.
    std::string k(random() % (stride + 1), '\0');
    for (char& c : k) c = static_cast<char>(alphabet[random() % 5]);
    return k;
  };
  // Pages of 4-byte keys go through each way of counting the processor has.
  std::vector<std::pair<SlotCounter, int>> runs = {{BestSlotCounter(), 1}, {BestSlotCounter(), 4},
                                                   {BestSlotCounter(), 8}, {BestSlotCounter(), 9}};
  for (SlotCounter c : {SlotCounter::kScalar, SlotCounter::kAvx2, SlotCounter::kAvx512}) {
    // The best counter already has a run with stride 4, so only the others are added.
    if (c != BestSlotCounter()) runs.emplace_back(c, 4);
  }
  for (const auto& [counter, stride] : runs) {
    // A counter this processor lacks is refused and its run is skipped.
    if (!UseSlotCounter(counter)) continue;
    for (bool duplicates : {false, true}) {
      SCOPED_TRACE("stride " + std::to_string(stride) + " counter " +
                   std::to_string(static_cast<int>(counter)) + (duplicates ? " dup" : ""));
      for (int round = 0; round < 200; ++round) {
        std::vector<std::pair<std::string, int32_t>> items;
        const int count = 1 + static_cast<int>(random() % kMaxItems);
        for (int i = 0; i < count; ++i) {
          // Only five record numbers, so that equal keys often meet with equal as well as
          // different records.
          items.emplace_back(random_key(stride), static_cast<int32_t>(random() % 5));
        }
        std::sort(items.begin(), items.end(), [&](const auto& a, const auto& b) {
          return CompareKeys(a.first, b.first, a.second, b.second, duplicates) < 0;
        });
        // Needs the sort above, since unique only drops neighbours. If equal items stayed, several
        // positions would be right and the comparison with SearchPage would be ambiguous.
        items.erase(std::unique(items.begin(), items.end(),
                                [&](const auto& a, const auto& b) {
                                  return CompareKeys(a.first, b.first, a.second, b.second,
                                                     duplicates) == 0;
                                }),
                    items.end());
        IndexPage page;
        page.set_key_stride(stride);
        for (const auto& [key, record] : items) {
          PageItem item;
          item.SetKey(key);
          item.record_number = record;
          page.SetItem(++page.item_count, item);
        }
        const std::string key = random_key(stride);
        const int32_t record = static_cast<int32_t>(random() % 5);
        // As the items are sorted, the index of the last smaller item is also the number of
        // smaller items, and 0 if there is none. That is the position expected when the key is not
        // found.
        int smaller = 0;
        int equal_at = 0;
        for (int i = 1; i <= page.item_count; ++i) {
          const int c = CompareKeys(key, page.Key(i), record, page.RecordNumber(i), duplicates);
          if (c > 0) smaller = i;
          if (c == 0) equal_at = i;
        }
        const SearchResult r = SearchPage(page, key, record, duplicates);
        ASSERT_EQ(r.found, equal_at != 0);
        ASSERT_EQ(r.position, r.found ? equal_at : smaller);
      }
    }
  }
  // The choice of counter outlasts the loop, so the best one is put back for whatever runs next.
  ASSERT_TRUE(UseSlotCounter(BestSlotCounter()));
}

TEST(SearchPageTest, FindsOrGivesTheNumberOfSmallerItems) {
  IndexPage p = PageOf({"10", "20", "30"});
  struct Case {
    const char* key;
    bool found;
    int position;
  } cases[] = {{"20", true, 2},  {"10", true, 1},  {"30", true, 3},
               {"25", false, 2}, {"05", false, 0}, {"35", false, 3}};
  for (const auto& c : cases) {
    // Record 99 belongs to no item, yet the keys are found: without duplicates the record number
    // is ignored. "25" is not found and gives 2, for "10" and "20".
    SearchResult r = SearchPage(p, c.key, 99, false);
    EXPECT_EQ(r.found, c.found) << c.key;
    EXPECT_EQ(r.position, c.position) << c.key;
  }
  // With duplicates the record number takes part.
  SearchResult r = SearchPage(p, "20", 1, true);
  // The stored "20" has record 2, so "20" with record 1 sorts before it and only "10" is smaller.
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.position, 1);
  EXPECT_TRUE(SearchPage(p, "20", 2, true).found);
}

TEST(PageFormatTest, WritesOnlyItemsInUseAndReadsThemBack) {
  IndexPage p = PageOf({"AB", "WXYZ"});
  p.left_child = 0x01020304;
  p.SetChild(1, 7);
  std::vector<uint8_t> bytes(PageSize(4), 0xEE);
  // 6 bytes of header and two items of 13 (record 4, child 4, length 1, key 4) make 32. A short
  // key such as "AB" still takes the full four bytes.
  ASSERT_EQ(EncodePage(p, 4, bytes.data()), 32u);
  // Numbers are stored low byte first: count 2, left child 0x01020304 as 4 3 2 1, record 1, child
  // 7, then key length 2 and the key.
  const std::vector<uint8_t> head = {2, 0, 4, 3, 2, 1, 1, 0, 0, 0, 7, 0, 0, 0, 2, 'A', 'B'};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 17), head);
  EXPECT_EQ(bytes[32], 0xEE);  // past the items nothing is written

  IndexPage back;
  ASSERT_EQ(DecodePage(bytes.data(), 4, &back), 0);
  EXPECT_EQ(back.item_count, 2);
  EXPECT_EQ(back.left_child, 0x01020304);
  EXPECT_EQ(back.Key(2), "WXYZ");
  EXPECT_EQ(back.Child(1), 7);
}

TEST(PageFormatTest, DamagedPagesAreRefused) {
  std::vector<uint8_t> bytes(PageSize(4), 0);
  IndexPage page;
  // 63 is one more than a page holds, -1 checks the sign, and 32767 is the largest count two bytes
  // can give.
  for (int16_t count : {int16_t{63}, int16_t{-1}, int16_t{32767}}) {
    PutLe16(bytes.data(), count);
    EXPECT_EQ(DecodePage(bytes.data(), 4, &page), kDamagedFile) << count;
  }
  PutLe16(bytes.data(), 1);
  // Offset 14 is the first item's length byte: 6 of header, 4 of record number and 4 of child come
  // before it. A length of 4, the whole key length, is still accepted below.
  bytes[14] = 5;  // key longer than the key length
  EXPECT_EQ(DecodePage(bytes.data(), 4, &page), kDamagedFile);
  bytes[14] = 4;
  EXPECT_EQ(DecodePage(bytes.data(), 4, &page), 0);
}

}  // namespace
}  // namespace qp::keyedfile
