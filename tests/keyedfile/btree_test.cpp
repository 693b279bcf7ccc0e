/*
 * Drives AddKey and DeleteKey to the item counts at which a page splits, shares items with a
 * sibling, borrows or merges, and compares the resulting pages with a sorted list kept beside the
 * tree. The fixture supplies a 16-buffer pool and an empty set; Add and Del change the tree, Page
 * and Root copy pages out of the pool, and ExpectValid checks the tree's structure. Many tests
 * start from SplitShape and then grow one leaf. The expected numbers rest on two limits: a page
 * holds 62 items, and a leaf other than the root keeps at least 31.
 */
#include "keyedfile/btree.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "keyedfile/tree_check.h"

namespace qp::keyedfile::testing {
namespace {

// Four-digit keys: K(n) sorts like n.
std::string K(int n) {
  // Needs 0 <= n <= 9999. K(7) gives "0007"; with five digits the unsigned subtraction wraps and
  // the string constructor throws.
  std::string s = std::to_string(n);
  return std::string(4 - s.size(), '0') + s;
}

class BtreeTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The pool has to exist before the first key is added, because AddKey fails without one.
    UsePool(16);
    // The key table has two bytes per key: length 4, then 0 for unique keys. A 1 there admits
    // duplicates.
    set_ = Create("T", 30, {4, 0});
  }
  // The record number is n itself, so Del can name the same entry again. A failed ASSERT leaves
  // only this helper; the test itself goes on.
  void Add(int n) { ASSERT_EQ(AddKey(set_, 1, n, K(n)), 0) << n; }
  void Del(int n) { ASSERT_EQ(DeleteKey(set_, 1, n, K(n)), 0) << n; }
  // Returns a copy, so a page read earlier keeps its contents while later calls change or reuse
  // the buffer. A failed fetch is recorded and yields an empty page.
  IndexPage Page(int32_t n) {
    PageBuffer* b = GetPage(set_, 1, n);
    EXPECT_NE(b, nullptr);
    return b ? b->page : IndexPage{};
  }
  IndexPage Root() { return Page(set_->spaces[1].root); }
  std::vector<std::string> Keys(const IndexPage& p) {
    std::vector<std::string> keys;
    for (int i = 1; i <= p.item_count; ++i) keys.emplace_back(p.Key(i));
    return keys;
  }
  // The keys of sorted[from] up to sorted[from + n - 1], counted from 0. The caller keeps the
  // range inside the vector; nothing here checks it.
  static std::vector<std::string> Range(const std::vector<int>& sorted, size_t from, size_t n) {
    std::vector<std::string> out;
    for (size_t i = from; i < from + n; ++i) out.push_back(K(sorted[i]));
    return out;
  }
  void ExpectValid() {
    TreeCheck c = CheckTree(PoolPageSource(set_, 1), 4, false, set_->spaces[1].root,
                            set_->spaces[1].allocated);
    EXPECT_EQ(c.problem, "");
  }
  // The split of a 63rd key: leaves 1 and 2 of 31 under root 3. `keys` gets
  // the keys in order.
  void SplitShape(std::vector<int>* keys) {
    // The keys run from 2000 to 2620 and the separator is keys[31], 2310. Keys below 2000
    // therefore land in leaf 1 and keys above 2620 in leaf 2, which lets a test grow either leaf
    // alone.
    for (int i = 0; i < 63; ++i) {
      Add(2000 + 10 * i);
      keys->push_back(2000 + 10 * i);
    }
  }

  FileSet* set_ = nullptr;
};

TEST_F(BtreeTest, SixtyThirdKeySplitsTheRootIntoTwoLeaves) {
  std::vector<int> keys;
  for (int i = 0; i < 62; ++i) {
    Add(2000 + 10 * i);
    keys.push_back(2000 + 10 * i);
  }
  EXPECT_EQ(set_->spaces[1].root, 1);
  EXPECT_EQ(Root().item_count, 62);
  // One key more than a page holds: 63 = 31 + 1 + 31, and the middle one moves up. Page 1 stays
  // the left leaf, page 2 becomes the right one and page 3 the new root.
  Add(2620);
  keys.push_back(2620);
  ASSERT_EQ(set_->spaces[1].root, 3);
  IndexPage root = Root();
  EXPECT_EQ(root.item_count, 1);
  EXPECT_EQ(root.left_child, 1);
  EXPECT_EQ(root.Child(1), 2);
  EXPECT_EQ(root.Key(1), K(keys[31]));  // the 32nd key
  EXPECT_EQ(Keys(Page(1)), Range(keys, 0, 31));
  EXPECT_EQ(Keys(Page(2)), Range(keys, 32, 31));
  ExpectValid();

  // On disk after close: three pages, each written with its items in use.
  ASSERT_EQ(CloseFileSet(set_), 0);
  const std::string ix = ReadFile("T.IX");
  // Page n starts at n * 812, and the first 812 bytes are the header, so three pages make four
  // blocks.
  ASSERT_EQ(ix.size(), 4u * 812);
  EXPECT_EQ(Le32(ix, 16), 3);  // root
  EXPECT_EQ(ix[812], 31);
  EXPECT_EQ(ix[2 * 812], 31);
  EXPECT_EQ(ix[3 * 812], 1);
  EXPECT_EQ(Le32(ix, 3 * 812 + 2), 1);     // LeftChild
  EXPECT_EQ(Le32(ix, 3 * 812 + 6), 2310);  // RecordNumber of the median
  EXPECT_EQ(Le32(ix, 3 * 812 + 10), 2);    // its Child
  // The key text follows the count (2), LeftChild (4), record number (4), child (4) and length
  // byte (1), which makes offset 15.
  EXPECT_EQ(ix.substr(3 * 812 + 15, 4), "2310");
}

TEST_F(BtreeTest, FullLeafRotatesIntoItsRightSibling) {
  std::vector<int> keys;
  SplitShape(&keys);
  for (int i = 0; i < 31; ++i) {
    Add(1000 + i);
    keys.push_back(1000 + i);
  }
  ASSERT_EQ(Page(1).item_count, 62);
  // The left leaf would need 63 items, but its sibling has room. The 62 items, the new key, the
  // separator and the sibling's 31 make 95, shared out as 47 + 1 + 47.
  Add(1031);
  keys.push_back(1031);
  std::sort(keys.begin(), keys.end());
  ASSERT_EQ(keys.size(), 95u);
  EXPECT_EQ(set_->spaces[1].allocated, 3);  // no split
  EXPECT_EQ(Keys(Page(1)), Range(keys, 0, 47));
  EXPECT_EQ(Keys(Page(2)), Range(keys, 48, 47));
  IndexPage root = Root();
  ASSERT_EQ(root.item_count, 1);
  EXPECT_EQ(root.Key(1), K(keys[47]));
  EXPECT_EQ(root.Child(1), 2);
  ExpectValid();
}

// The rightmost leaf has no right sibling, so its overflow goes left. The 32nd key above 9000
// finds 62 items there, and the same 95 keys are again divided 47 + 1 + 47.
TEST_F(BtreeTest, LastChildRotatesIntoItsLeftSibling) {
  std::vector<int> keys;
  SplitShape(&keys);
  for (int i = 0; i < 32; ++i) {
    Add(9000 + i);
    keys.push_back(9000 + i);
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(set_->spaces[1].allocated, 3);
  EXPECT_EQ(Keys(Page(1)), Range(keys, 0, 47));
  EXPECT_EQ(Keys(Page(2)), Range(keys, 48, 47));
  EXPECT_EQ(Root().Key(1), K(keys[47]));
  ExpectValid();
}

TEST_F(BtreeTest, FullNeighbourMeansSplitWithoutLookingFurther) {
  std::vector<int> keys;
  SplitShape(&keys);
  for (int i = 0; i < 31; ++i) Add(1000 + i);  // left leaf full
  for (int i = 0; i < 31; ++i) Add(9000 + i);  // right leaf full (left is full: no rotation)
  ASSERT_EQ(Page(1).item_count, 62);
  ASSERT_EQ(Page(2).item_count, 62);
  // In sorted order 1000 to 1030 are the first 31 keys, so 1500 is the 32nd of 63 and becomes the
  // separator. The new page 4 has to enter the root directly after page 1, before page 2, to keep
  // the key order.
  Add(1500);  // belongs in the left leaf; its right sibling is full
  EXPECT_EQ(set_->spaces[1].allocated, 4);
  IndexPage root = Root();
  ASSERT_EQ(root.item_count, 2);
  EXPECT_EQ(Page(1).item_count, 31);
  EXPECT_EQ(Page(4).item_count, 31);
  EXPECT_EQ(Page(2).item_count, 62);
  EXPECT_EQ(root.left_child, 1);
  EXPECT_EQ(root.Child(1), 4);
  EXPECT_EQ(root.Child(2), 2);
  ExpectValid();
}

TEST_F(BtreeTest, ExistingEntriesAreRefusedByIndexKind) {
  Add(1234);
  EXPECT_EQ(AddKey(set_, 1, 99, K(1234)), kKeyAlreadyPresent);  // unique: any record
  EXPECT_EQ(LastError, kKeyAlreadyPresent);
  FileSet* dup = Create("D", 30, {4, 1});
  // With duplicates allowed, an entry is identified by key and record number together. "SAME" may
  // stand for records 1 and 2, but the pair with record 2 cannot be added twice, and deleting it
  // for record 3 finds nothing.
  ASSERT_EQ(AddKey(dup, 1, 1, "SAME"), 0);
  EXPECT_EQ(AddKey(dup, 1, 2, "SAME"), 0);
  EXPECT_EQ(AddKey(dup, 1, 2, "SAME"), kKeyAlreadyPresent);
  EXPECT_EQ(DeleteKey(dup, 1, 3, "SAME"), kKeyNotFound);
  EXPECT_EQ(DeleteKey(dup, 1, 2, "SAME"), 0);
  EXPECT_EQ(DeleteKey(set_, 1, 1, "NONE"), kKeyNotFound);
}

TEST_F(BtreeTest, KeyOperationsWithoutAPoolFailCleanly) {
  ReleasePagePool();
  EXPECT_EQ(AddKey(set_, 1, 1, "A"), kTooFewPageBuffers);
  // Root 0 means an empty tree: the refused call has not allocated a page.
  EXPECT_EQ(set_->spaces[1].root, 0);
}

TEST_F(BtreeTest, KeyNumberOutsideTheSetIsRefused) {
  EXPECT_EQ(AddKey(set_, 0, 1, "A"), kAddKeyNumberOutOfRange);
  // Keys are numbered from 1 and this set has one, so 0 and 2 lie just outside on either side.
  EXPECT_EQ(AddKey(set_, 2, 1, "A"), kAddKeyNumberOutOfRange);
  EXPECT_EQ(DeleteKey(set_, 0, 1, "A"), kDeleteKeyNumberOutOfRange);
  EXPECT_EQ(set_->spaces[1].root, 0);
}

TEST_F(BtreeTest, LongKeysAreCutToTheKeyLength) {
  ASSERT_EQ(AddKey(set_, 1, 1, "ABCDE"), 0);
  EXPECT_EQ(Root().Key(1), "ABCD");
  // The cut comes before the comparison: "ABCDZ" becomes "ABCD", which is already stored. The
  // deletion below finds the entry the same way.
  EXPECT_EQ(AddKey(set_, 1, 2, "ABCDZ"), kKeyAlreadyPresent);
  EXPECT_EQ(DeleteKey(set_, 1, 1, "ABCDX"), 0);
}

TEST_F(BtreeTest, DeletingTheOnlyKeyEmptiesTheTree) {
  Add(1);
  Del(1);
  EXPECT_EQ(set_->spaces[1].root, 0);
  EXPECT_EQ(set_->spaces[1].free_head, 1);
  ASSERT_EQ(CloseFileSet(set_), 0);
  const std::string ix = ReadFile("T.IX");
  EXPECT_EQ(Le32(ix, 0), 1);   // FreeHead
  EXPECT_EQ(Le32(ix, 4), 1);   // FreeCount
  EXPECT_EQ(Le32(ix, 16), 0);  // Root
  // A free page begins with the link to the next free one; -1 ends the list, as page 1 is the only
  // free page.
  EXPECT_EQ(Le32(ix, 812), -1);
}

TEST_F(BtreeTest, LeafMergesWithItsRightSiblingAndTheRootGoes) {
  std::vector<int> keys;
  SplitShape(&keys);
  // Leaves 30 items in leaf 1, one below the minimum. Together with the separator and the
  // sibling's 31 that is 62, just enough for one page, so the leaves merge instead of sharing.
  Del(keys[0]);
  // The left leaf took the separator and all 31 of its sibling.
  EXPECT_EQ(set_->spaces[1].root, 1);
  IndexPage root = Root();
  EXPECT_EQ(root.item_count, 62);
  EXPECT_EQ(root.left_child, 0);
  keys.erase(keys.begin());
  EXPECT_EQ(Keys(root), Range(keys, 0, 62));
  // The sibling was freed first, then the emptied root.
  EXPECT_EQ(set_->spaces[1].free_head, 3);
  EXPECT_EQ(set_->spaces[1].free_count, 2);
  ExpectValid();
}

TEST_F(BtreeTest, LeafBorrowsFromARightSiblingOfForty) {
  std::vector<int> keys;
  SplitShape(&keys);
  for (int i = 0; i < 9; ++i) {
    Add(9000 + i);
    keys.push_back(9000 + i);
  }
  ASSERT_EQ(Page(2).item_count, 40);
  // Here a merge would need 30 + 1 + 40 = 71 items, more than a page holds. They are divided
  // evenly instead, 35 + 1 + 35, and keys[35] becomes the separator.
  Del(keys[0]);
  keys.erase(keys.begin());
  EXPECT_EQ(Page(1).item_count, 35);
  EXPECT_EQ(Page(2).item_count, 35);
  EXPECT_EQ(Keys(Page(1)), Range(keys, 0, 35));
  EXPECT_EQ(Root().Key(1), K(keys[35]));
  EXPECT_EQ(Keys(Page(2)), Range(keys, 36, 35));
  ExpectValid();
}

TEST_F(BtreeTest, LastChildBorrowsFromALeftSiblingOfForty) {
  std::vector<int> keys;
  SplitShape(&keys);
  for (int i = 0; i < 9; ++i) {
    Add(1000 + i);
    keys.push_back(1000 + i);
  }
  std::sort(keys.begin(), keys.end());
  ASSERT_EQ(Page(1).item_count, 40);
  // The mirror case: the right leaf drops to 30 and has only a left sibling, whose 40 items again
  // give 71 to divide.
  Del(keys.back());
  keys.pop_back();
  EXPECT_EQ(Page(1).item_count, 35);
  EXPECT_EQ(Page(2).item_count, 35);
  EXPECT_EQ(Keys(Page(1)), Range(keys, 0, 35));
  EXPECT_EQ(Root().Key(1), K(keys[35]));
  EXPECT_EQ(Keys(Page(2)), Range(keys, 36, 35));
  ExpectValid();
}

TEST_F(BtreeTest, LastChildMergesIntoItsLeftSibling) {
  std::vector<int> keys;
  SplitShape(&keys);
  // The pair merges into the left page whichever leaf ran short, so page 1 survives as the root.
  // Page 2 is freed before page 3, which leaves 3 at the head of the free list.
  Del(keys.back());
  keys.pop_back();
  EXPECT_EQ(set_->spaces[1].root, 1);
  EXPECT_EQ(Keys(Root()), Range(keys, 0, 62));
  EXPECT_EQ(set_->spaces[1].free_head, 3);
  ExpectValid();
}

TEST_F(BtreeTest, InteriorEntryIsReplacedByItsPredecessor) {
  std::vector<int> keys;
  SplitShape(&keys);
  // Nine extra keys bring leaf 1 to 40 items. Giving one up leaves 39, well above the minimum, so
  // no merge or borrowing blurs the result.
  for (int i = 0; i < 9; ++i) {
    Add(1000 + i);
    keys.push_back(1000 + i);
  }
  std::sort(keys.begin(), keys.end());
  const std::string separator(Root().Key(1));
  ASSERT_EQ(separator, K(keys[40]));
  // The separator cannot just be removed, since it divides two children. The largest key of the
  // left leaf, keys[39], takes its place.
  Del(keys[40]);
  EXPECT_EQ(Root().Key(1), K(keys[39]));
  EXPECT_EQ(Page(1).item_count, 39);
  ExpectValid();
}

TEST_F(BtreeTest, SelfPointingPageIsReportedNotFollowed) {
  std::vector<int> keys;
  SplitShape(&keys);
  // Make the root's left child the root itself.
  PageBuffer* root = GetPage(set_, 1, 3);
  root->page.left_child = 3;
  // 1000 sorts before the separator 2310, so the descent takes the left child and comes back to
  // page 3. Without a check on the way down it would loop for ever.
  EXPECT_EQ(AddKey(set_, 1, 1, K(1000)), kDamagedFile);
  EXPECT_EQ(DeleteKey(set_, 1, 1, K(1000)), kDamagedFile);
  TreeCheck c = CheckTree(PoolPageSource(set_, 1), 4, false, 3, set_->spaces[1].allocated);
  EXPECT_NE(c.problem, "");
}

}  // namespace
}  // namespace qp::keyedfile::testing
