// Structure checks of a key's B-tree and of free lists, for the database
// checker and for tests after every change. A page source hands out pages by
// number (from the page pool or straight from an index file); the walk
// verifies page bounds, item counts, key order and bounds, equal leaf depth,
// and that no page is reached twice. Damaged input gives a problem text,
// never a crash or an endless walk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "keyedfile/index_page.h"

namespace qp::keyedfile {

// Fills *page with page n; returns 0 or an engine code.
using PageSource = std::function<int(int32_t page_number, IndexPage* page)>;
// Reads the 4-byte free-list link at the start of record or page n.
using LinkSource = std::function<int(int32_t number, int32_t* link)>;

// Receives the tree's entries in key order.
using EntryVisitor = std::function<void(std::string_view key, int32_t record_number)>;

struct TreeCheck {
  std::string problem;  // empty: the tree keeps every rule
  int32_t pages = 0;
  int64_t entries = 0;
  int depth = 0;  // levels; 0 for an empty tree
  std::vector<int32_t> page_numbers;
};

// Walks the tree from `root`. `allocated` bounds the page numbers.
TreeCheck CheckTree(const PageSource& source, int key_length, bool duplicates, int32_t root,
                    int32_t allocated, const EntryVisitor& visit = nullptr);

struct FreeListCheck {
  std::string problem;
  std::vector<int32_t> numbers;  // in list order
};
// Follows a free list from `head`: every link -1 or inside 1..allocated, no
// number twice, exactly `count` entries.
FreeListCheck CheckFreeList(const LinkSource& source, int32_t head, int32_t count,
                            int32_t allocated);

// Pages of the tree and of the free list together are exactly 1..allocated.
std::string CheckPageAccounting(const std::vector<int32_t>& tree_pages,
                                const std::vector<int32_t>& free_pages, int32_t allocated);

// A page source and link source over an open set's pages in the page pool
// (the current state, before anything is written back).
PageSource PoolPageSource(FileSet* set, int key);
LinkSource IndexLinkSource(FileSet* set, int key);

}  // namespace qp::keyedfile
