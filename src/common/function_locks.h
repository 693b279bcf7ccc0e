// Locks on the external functions a calling node may ask for: _GLOBAL_.LOK
// locks numbers for every node, <id>.LOK inverts them for one node. Both hold
// a range list ("1-5;7,9") on their second line; text from "/" on is comment.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qp {

inline constexpr int kMaxFunction = 1024;

// Index 0..1024; true = locked.
using LockFlags = std::array<bool, kMaxFunction + 1>;

struct RangeEntry {
  int64_t number = 0;
  bool range_start = false;  // this entry and the next one form a range
};

// Items separated by ";" or ","; an item followed by "-" starts a range that
// ends with the next item. An item's number is made of its digits (none, or
// 0, gives 1). At most 1024 entries; later items are ignored.
std::vector<RangeEntry> ParseRangeList(std::string_view text);
// Makes exactly the listed numbers locked; an empty list changes nothing.
// Numbers outside 1..1024 are left out; a range is cut to 1..1024.
void SetRanges(LockFlags& flags, std::string_view text);
// Inverts the lock of every listed number (twice listed, twice inverted).
void ToggleRanges(LockFlags& flags, std::string_view text);
// The locks for a node: _GLOBAL_.LOK, then <connect_id>.LOK, both in the
// current directory; a missing or unreadable file is skipped.
// REQUIRES: connect_id is a plain file base name (checked by the caller).
LockFlags LoadFunctionLocks(std::string_view connect_id);

}  // namespace qp
