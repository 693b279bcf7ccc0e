/*
 * Checks the structure of a stored B-tree and of its free list, reading pages and links through
 * callbacks so that the source can vary. CheckTree walks the tree in key order and collects the
 * page numbers it meets, CheckFreeList collects the free ones, and CheckPageAccounting compares
 * both lists with the number of allocated pages. Each check stops at the first problem and returns
 * it as text; an empty text means none was found. The two functions at the end supply callbacks
 * for a file set.
 */
#include "keyedfile/tree_check.h"

#include <optional>

#include "keyedfile/engine_status.h"
#include "keyedfile/page_pool.h"

namespace qp::keyedfile {

namespace {

// Bounds the recursion on damaged links. Pages below the root have at least 32 children and an
// interior root at least 2, so depth 7 would already need 2 * 32^6 = 2^31 pages, more than an
// int32_t can number.
constexpr int kMaxWalkDepth = 12;

struct Walker {
  const PageSource& source;
  int key_length;
  bool duplicates;
  int32_t allocated;
  const EntryVisitor& entries;
  TreeCheck result;
  std::vector<bool> seen;
  int leaf_depth = -1;

  // An entry that limits a subtree. The record number is kept because CompareKeys takes it along
  // with the key.
  struct Bound {
    std::string key;
    int32_t record;
  };

  // Keeps the first message and returns false, so that a check can report and leave in one
  // statement.
  bool Fail(std::string text) {
    if (result.problem.empty()) result.problem = std::move(text);
    return false;
  }

  // The order is strict: two entries that compare equal count as out of order.
  bool InOrder(const Bound& a, std::string_view key, int32_t record) const {
    return CompareKeys(a.key, key, a.record, record, duplicates) < 0;
  }

  // Both bounds are exclusive, and an absent one means no limit on that side, as for the root.
  bool Walk(int32_t n, int depth, const std::optional<Bound>& low, const std::optional<Bound>& high,
            bool is_root) {
    const std::string where = "page " + std::to_string(n);
    // Must come before seen is indexed, which has entries for 0 to allocated only.
    if (n < 1 || n > allocated) {
      return Fail(where + " lies outside 1.." + std::to_string(allocated));
    }
    if (depth > kMaxWalkDepth) return Fail(where + ": the tree is deeper than any valid tree");
    if (seen[n]) return Fail(where + " is reached twice (a cycle or a shared page)");
    seen[n] = true;
    result.pages += 1;
    result.page_numbers.push_back(n);
    IndexPage page;
    int code = source(n, &page);
    if (code != 0) return Fail(where + " cannot be read (code " + std::to_string(code) + ")");
    const int count = page.item_count;
    // Only the root may fall below the minimum. The upper limit also keeps the item loops below
    // within the page.
    if (count < (is_root ? 1 : kMinItems) || count > kMaxItems) {
      return Fail(where + " holds " + std::to_string(count) + " items");
    }
    const bool leaf = page.left_child == 0;
    for (int i = 1; i <= count; ++i) {
      const std::string_view key = page.Key(i);
      const int32_t record = page.RecordNumber(i);
      if (key.size() > static_cast<size_t>(key_length)) {
        return Fail(where + " item " + std::to_string(i) + ": key longer than the key length");
      }
      if ((page.Child(i) == 0) != leaf) {
        return Fail(where + " item " + std::to_string(i) + ": leaf and interior links mixed");
      }
      if (i > 1 &&
          !InOrder({std::string(page.Key(i - 1)), page.RecordNumber(i - 1)}, key, record)) {
        return Fail(where + " item " + std::to_string(i) + ": keys out of order");
      }
      // Order within a page does not show that the page hangs in the right place. Below the parent
      // items "C" and "F", an entry "G" fails here even if its own page is sorted.
      if ((low && !InOrder(*low, key, record)) ||
          (high && !InOrder({std::string(key), record}, high->key, high->record))) {
        return Fail(where + " item " + std::to_string(i) + ": key outside its subtree's range");
      }
    }
    if (leaf) {
      // The first leaf reached sets the depth that the others must match.
      if (leaf_depth < 0) leaf_depth = depth;
      if (leaf_depth != depth) return Fail(where + ": leaves at different depths");
      result.depth = depth + 1;
      if (entries) {
        for (int i = 1; i <= count; ++i) entries(page.Key(i), page.RecordNumber(i));
      }
      result.entries += count;
      return true;
    }
    // A page with n items has n + 1 children. For two items the order is child 0, item 1, child 1,
    // item 2, child 2, so entries are visited in key order, and child 1 is bounded by items 1 and
    // 2.
    for (int i = 0; i <= count; ++i) {
      std::optional<Bound> lo = low, hi = high;
      if (i > 0) lo = Bound{std::string(page.Key(i)), page.RecordNumber(i)};
      if (i < count) hi = Bound{std::string(page.Key(i + 1)), page.RecordNumber(i + 1)};
      if (!Walk(page.ChildAt(i), depth + 1, lo, hi, false)) return false;
      if (i < count) {
        if (entries) {
          entries(page.Key(i + 1), page.RecordNumber(i + 1));
        }
        result.entries += 1;
      }
    }
    return true;
  }
};

}  // namespace

TreeCheck CheckTree(const PageSource& source, int key_length, bool duplicates, int32_t root,
                    int32_t allocated, const EntryVisitor& visit) {
  Walker w{source, key_length, duplicates, allocated < 0 ? 0 : allocated, visit, {}, {}};
  // Root 0 is an empty tree: no pages, no entries and no problem.
  if (root == 0) return w.result;
  w.seen.assign(static_cast<size_t>(w.allocated) + 1, false);
  // The returned flag is not needed, as a failure has left its text in the result. The visitor may
  // have received entries before a problem was found.
  w.Walk(root, 0, std::nullopt, std::nullopt, true);
  return w.result;
}

FreeListCheck CheckFreeList(const LinkSource& source, int32_t head, int32_t count,
                            int32_t allocated) {
  FreeListCheck out;
  std::vector<bool> seen(static_cast<size_t>(allocated < 0 ? 0 : allocated) + 1, false);
  int32_t n = head;
  while (n != -1) {
    if (n < 1 || n > allocated) {
      out.problem =
          "free list: number " + std::to_string(n) + " outside 1.." + std::to_string(allocated);
      return out;
    }
    // Since no number is followed twice, the loop ends even on a damaged list.
    if (seen[n]) {
      out.problem = "free list: " + std::to_string(n) + " appears twice (a cycle)";
      return out;
    }
    seen[n] = true;
    out.numbers.push_back(n);
    int32_t link = 0;
    int code = source(n, &link);
    if (code != 0) {
      out.problem = "free list: link of " + std::to_string(n) + " cannot be read (code " +
                    std::to_string(code) + ")";
      return out;
    }
    // A link of 0, the sign of a record in use, is caught by the range check of the next round.
    n = link;
  }
  if (static_cast<int64_t>(out.numbers.size()) != count) {
    out.problem = "free list holds " + std::to_string(out.numbers.size()) +
                  " entries, the header says " + std::to_string(count);
  }
  return out;
}

// With 5 pages allocated, tree pages 1, 2 and 4 and free page 3, the result names page 5 as
// neither in the tree nor free.
std::string CheckPageAccounting(const std::vector<int32_t>& tree_pages,
                                const std::vector<int32_t>& free_pages, int32_t allocated) {
  std::vector<int> uses(static_cast<size_t>(allocated < 0 ? 0 : allocated) + 1, 0);
  for (auto list : {&tree_pages, &free_pages}) {
    for (int32_t n : *list) {
      if (n < 1 || n > allocated) return "page " + std::to_string(n) + " outside the space";
      if (++uses[n] > 1) return "page " + std::to_string(n) + " is both in the tree and free";
    }
  }
  for (int32_t n = 1; n <= allocated; ++n) {
    if (uses[n] == 0) return "page " + std::to_string(n) + " is neither in the tree nor free";
  }
  return {};
}

// The page is copied out because the walk still needs a parent while it reads the children, and
// the pool may reuse the buffer by then. The set must outlive the returned function.
PageSource PoolPageSource(FileSet* set, int key) {
  return [set, key](int32_t n, IndexPage* page) {
    PageBuffer* b = GetPage(set, key, n);
    if (b == nullptr) return static_cast<int>(LastError);
    *page = b->page;
    return 0;
  };
}

// Reads the link from the index file, where Release writes it. The output is set only when the
// read succeeds.
LinkSource IndexLinkSource(FileSet* set, int key) {
  return [set, key](int32_t n, int32_t* link) {
    uint8_t bytes[4];
    int code = set->index_file.ReadAt(PageOffset(set, key, n), bytes, 4);
    if (code == 0) *link = GetLe32(bytes);
    return code;
  };
}

}  // namespace qp::keyedfile
