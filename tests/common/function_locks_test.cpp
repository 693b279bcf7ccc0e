/*
 * Checks how lists of function numbers become lock flags, first through the range functions on
 * flags in memory, then through LoadFunctionLocks on real files. The global list sets locks and
 * the node's list inverts them, so a node can both free and lock functions.
 */
#include "common/function_locks.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/platform.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace qp {
namespace {

// Index 0 is looked at as well, so a flag set there by mistake would show up in the comparison.
std::set<int> Locked(const LockFlags& flags) {
  std::set<int> locked;
  for (int n = 0; n <= kMaxFunction; ++n) {
    if (flags[n]) locked.insert(n);
  }
  return locked;
}

TEST(FunctionLocksTest, RangeListsSetAndToggle) {
  // Toggling starts from {1, 2}: for "1-5;7" it clears 1 and 2 and sets 3, 4, 5 and 7. An entry of
  // 0 or without digits counts as 1.
  const struct {
    const char* list;
    std::set<int> set;     // locked after SetRanges on all-clear flags
    std::set<int> toggle;  // locked after ToggleRanges on flags {1, 2}
  } kCases[] = {
      {"1-5;7", {1, 2, 3, 4, 5, 7}, {3, 4, 5, 7}},
      {"  1-5;7  ", {1, 2, 3, 4, 5, 7}, {3, 4, 5, 7}},
      {"3,8", {3, 8}, {1, 2, 3, 8}},
      {"9-4", {}, {1, 2}},
      {"5-", {}, {1, 2}},  // the range ends at 1
      {"0", {1}, {2}},
      {"x", {1}, {2}},
      {"7;7", {7}, {1, 2}},  // listed twice: inverted twice
      {"1020-2000", {1020, 1021, 1022, 1023, 1024}, {1, 2, 1020, 1021, 1022, 1023, 1024}},
      {"1025;99999999999", {1}, {2}},  // above 1024 left out; beyond 32 bits counts as 1
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.list);
    LockFlags flags{};
    SetRanges(flags, c.list);
    EXPECT_EQ(Locked(flags), c.set);
    LockFlags toggled{};
    toggled[1] = toggled[2] = true;
    ToggleRanges(toggled, c.list);
    EXPECT_EQ(Locked(toggled), c.toggle);
  }
}

TEST(FunctionLocksTest, EmptyListChangesNothing) {
  LockFlags flags{};
  flags[4] = true;
  SetRanges(flags, "   ");
  ToggleRanges(flags, "");
  EXPECT_EQ(Locked(flags), (std::set<int>{4}));
}

TEST(FunctionLocksTest, ParseKeepsAtMost1024Entries) {
  std::string list;
  for (int i = 0; i < 1500; ++i) list += "5;";
  EXPECT_EQ(ParseRangeList(list).size(), 1024u);
  // A range takes two entries, its start and its end, so this list gives 1, 5, 7 and 9.
  const auto entries = ParseRangeList("1-5;7,9");
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_TRUE(entries[0].range_start);
  EXPECT_EQ(entries[1].number, 5);
  EXPECT_FALSE(entries[1].range_start);
}

TEST(FunctionLocksTest, LockFilesGlobalThenNode) {
  TestPlatform tp;
  // The list is the second line, after a heading. Node list 3,8 on global 1-5;7 frees 3 and locks
  // 8. In the node file a semicolon starts a comment, so 9 in "3,8;9" has no effect, while in the
  // global file it separates entries.
  const struct {
    const char* name;
    const char* global;  // nullptr: no file
    const char* node;
    std::set<int> locked;
  } kCases[] = {
      {"global only", "Locks\r\n1-5;7 / all nodes\r\n", nullptr, {1, 2, 3, 4, 5, 7}},
      {"node toggles",
       "Locks\r\n1-5;7 / all nodes\r\n",
       "Node\r\n3,8 / mine\r\n",
       {1, 2, 4, 5, 7, 8}},
      {"node comments skipped",
       "x\r\n1-5;7\r\n",
       "; note\r\nNode\r\n; more\r\n3,8;9\r\n",
       {1, 2, 4, 5, 7, 8}},
      {"global of one line", "Locks only\r\n", nullptr, {}},
      {"node list twice", "x\r\n7\r\n", "x\r\n7,7\r\n", {7}},
      {"node without global", nullptr, "x\r\n2\r\n", {2}},
      {"neither", nullptr, nullptr, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::CurrentTempDir dir;
    if (c.global) dir.Write("_GLOBAL_.LOK", c.global);
    if (c.node) dir.Write("NODE1.LOK", c.node);
    EXPECT_EQ(Locked(LoadFunctionLocks("NODE1")), c.locked);
  }
}

}  // namespace
}  // namespace qp
