// Long random sequences of AddKey and DeleteKey against an ordered model,
// with every tree rule checked after each step and once more on the pages
// the close wrote to disk.
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine_fixture.h"
#include "keyedfile/btree.h"
#include "keyedfile/index_page.h"
#include "keyedfile/tree_check.h"
#include "platform/dosfs.h"

namespace qp::keyedfile::testing {
namespace {

struct Config {
  int key_length;
  bool duplicates;
  int32_t pool_buffers;
  int steps;
  int alphabet;  // distinct characters in keys: small means many equal keys
};

// Combines the engine fixture with one Config per run, which the test reads through GetParam().
class BtreeRandomTest : public EngineTest, public ::testing::WithParamInterface<Config> {};

TEST_P(BtreeRandomTest, EveryStepKeepsTheTreeRulesAndMatchesTheModel) {
  const Config c = GetParam();
  UsePool(c.pool_buffers);
  FileSet* set = Create(
      "R", 30, {static_cast<uint8_t>(c.key_length), static_cast<uint8_t>(c.duplicates ? 1 : 0)});
  ASSERT_NE(set, nullptr);
  // The seed depends only on the configuration, so a failing step number can be reproduced. For
  // key length 4 with duplicates and 8 buffers it is 1234 + 28 + 8 + 1 = 1271.
  std::mt19937 rng(1234 + c.key_length * 7 + c.pool_buffers + (c.duplicates ? 1 : 0));

  // Model: (cut key, record) in the engine's order. A unique index keeps one
  // record per key.
  std::set<std::pair<std::string, int32_t>> dup_model;
  std::map<std::string, int32_t> unique_model;
  // The same entries as the model in use, but in a vector, so that a random one can be picked by
  // index.
  std::vector<std::pair<std::string, int32_t>> present;

  auto random_key = [&] {
    // Lengths up to 2 past the key length: longer keys are cut.
    int len = static_cast<int>(rng() % (c.key_length + 3));
    std::string k;
    // Characters start at 0x7E, so an alphabet of 3 gives 0x7E, 0x7F and 0x80. Keys thus cross the
    // point where a signed char turns negative, and the engine must order bytes as unsigned, as
    // std::string does.
    for (int i = 0; i < len; ++i) k.push_back(static_cast<char>(0x7E + rng() % c.alphabet));
    return k;
  };
  // The models must hold keys as the index stores them, or two long keys with the same beginning
  // would wrongly count as different.
  auto cut = [&](std::string k) {
    if (k.size() > static_cast<size_t>(c.key_length)) k.resize(c.key_length);
    return k;
  };

  for (int step = 0; step < c.steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Grow for the first half, then lean to deleting until the tree is empty.
    const bool grow = step < c.steps / 2 ? rng() % 10 < 7 : rng() % 10 < 3;
    if (grow || present.empty()) {
      std::string key = random_key();
      int32_t record = static_cast<int32_t>(rng() % 5000) + 1;
      int code = AddKey(set, 1, record, key);
      const std::string k = cut(key);
      // With duplicates only the same key with the same record is refused. In a unique index the
      // key alone decides, whatever its record.
      bool exists = c.duplicates ? dup_model.count({k, record}) > 0 : unique_model.count(k) > 0;
      ASSERT_EQ(code, exists ? kKeyAlreadyPresent : 0);
      if (!exists) {
        if (c.duplicates) {
          dup_model.insert({k, record});
        } else {
          unique_model[k] = record;
        }
        present.push_back({k, record});
      }
    } else {
      size_t pick = rng() % present.size();
      // This makes copies, not references: the slot in present is overwritten below before key and
      // record are used to erase the entry from the model.
      auto [key, record] = present[pick];
      if (rng() % 8 == 0) {
        // An entry that is not in the tree: nothing changes.
        const std::string k = cut(random_key());
        const int32_t r = static_cast<int32_t>(rng() % 5000) + 1;
        const bool exists = c.duplicates ? dup_model.count({k, r}) > 0 : unique_model.count(k) > 0;
        if (!exists) {
          ASSERT_EQ(DeleteKey(set, 1, r, k), kKeyNotFound);
        }
        continue;
      }
      ASSERT_EQ(DeleteKey(set, 1, record, key), 0);
      // The last entry fills the gap, which avoids shifting the rest. The order of present does
      // not matter.
      present[pick] = present.back();
      present.pop_back();
      if (c.duplicates) {
        dup_model.erase({key, record});
      } else {
        unique_model.erase(key);
      }
    }

    std::vector<std::pair<std::string, int32_t>> entries;
    // The callback collects the entries in the order the tree is walked, so the comparison with
    // the sorted model checks order as well as content.
    TreeCheck check =
        CheckTree(PoolPageSource(set, 1), c.key_length, c.duplicates, set->spaces[1].root,
                  set->spaces[1].allocated,
                  [&](std::string_view k, int32_t r) { entries.emplace_back(std::string(k), r); });
    ASSERT_EQ(check.problem, "");
    if (c.duplicates) {
      ASSERT_TRUE(std::equal(entries.begin(), entries.end(), dup_model.begin(), dup_model.end()));
    } else {
      ASSERT_EQ(entries.size(), unique_model.size());
      auto it = unique_model.begin();
      for (const auto& e : entries) {
        ASSERT_EQ(e.first, it->first);
        ASSERT_EQ(e.second, it->second);
        ++it;
      }
    }
    FreeListCheck free_list = CheckFreeList(IndexLinkSource(set, 1), set->spaces[1].free_head,
                                            set->spaces[1].free_count, set->spaces[1].allocated);
    ASSERT_EQ(free_list.problem, "");
    // Sets the pages reached from the root and those on the free list against the number
    // allocated, so a page that belongs to neither is noticed.
    ASSERT_EQ(CheckPageAccounting(check.page_numbers, free_list.numbers, set->spaces[1].allocated),
              "");
  }

  // What the close wrote must be the same tree.
  const int32_t root = set->spaces[1].root;
  // Root and page count are taken while the set is still open, to be compared with the file after
  // the close.
  const int32_t allocated = set->spaces[1].allocated;
  const size_t expected = c.duplicates ? dup_model.size() : unique_model.size();
  ASSERT_EQ(CloseFileSet(set), 0);
  const std::string ix = ReadFile("R.IX");
  const int32_t page_size = PageSize(c.key_length);
  ASSERT_EQ(Le32(ix, 16), root);
  // One page more than allocated, because page 0 comes before the tree pages and holds the root
  // number at offset 16. Page n therefore starts at n * page_size; with 5 allocated the file has 6
  // pages.
  ASSERT_EQ(ix.size(), static_cast<size_t>(allocated + 1) * page_size);
  PageSource from_disk = [&](int32_t n, IndexPage* page) {
    return DecodePage(reinterpret_cast<const uint8_t*>(ix.data()) + n * page_size, c.key_length,
                      page);
  };
  TreeCheck disk = CheckTree(from_disk, c.key_length, c.duplicates, root, allocated);
  EXPECT_EQ(disk.problem, "");
  EXPECT_EQ(disk.entries, static_cast<int64_t>(expected));
}

// Small alphabets force repeated keys: length 1 with 2 characters allows just three keys, counting
// the empty one, over 4000 steps. Length 2 with 60 characters allows 1 + 60 + 3600 = 3661.
INSTANTIATE_TEST_SUITE_P(
    Configs, BtreeRandomTest,
    ::testing::Values(Config{4, false, 8, 6000, 40}, Config{4, true, 8, 6000, 3},
                      Config{1, true, 64, 4000, 2}, Config{2, false, 8, 3000, 60},
                      Config{30, false, 500, 4000, 5}, Config{30, true, 8, 3000, 2},
                      Config{9, false, 2000, 8000, 16}),
    [](const ::testing::TestParamInfo<Config>& info) {
      const Config& c = info.param;
      // Steps and alphabet are not part of the name, so two configurations must differ in key
      // length, duplicates or pool size, as GoogleTest requires unique names.
      return "KeyLength" + std::to_string(c.key_length) + (c.duplicates ? "Duplicates" : "Unique") +
             "Pool" + std::to_string(c.pool_buffers);
    });

}  // namespace
}  // namespace qp::keyedfile::testing
