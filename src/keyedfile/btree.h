// Inserting and deleting keys in a key's B-tree. Pages hold 31 to 62 items
// (the root 1 to 62). A full page first passes items to one neighbour
// (rotation) and splits only when that neighbour is full too; a page that
// falls to 30 items borrows from a sibling or merges with it. The resulting
// page contents are part of the file format.
#pragma once

#include <cstdint>
#include <string_view>

#include "keyedfile/record_file.h"

namespace qp::keyedfile {

// Inserts (key, record number) into key k's tree. The key is cut to 30
// characters and then to the key length. 10178: k outside 1..KeyCount;
// 10230: the entry is present already (in a unique index: the key).
int AddKey(FileSet* set, int key_number, int32_t record_number, std::string_view key);
// Removes the matching entry. 10179: k outside 1..KeyCount; 10220: not found.
int DeleteKey(FileSet* set, int key_number, int32_t record_number, std::string_view key);

}  // namespace qp::keyedfile
