// Rebuilding a file set from its data records alone: the data file is set
// aside as base.SAV, a fresh set is created, every record in use is copied,
// and each key's tree is built anew with a key function of the caller. A
// record whose key collides with an earlier one in a unique index is dropped
// and reported in base.MSG:
//   "Key " + key (as KeyOf gave it, cut to 30) CR LF
//   "with number " + key number + " is duplicate!" CR LF
//   "Data dump" CR LF
//   the record's bytes as stored, with no line end after them.
// base.SAV disappears only after a fully successful rebuild.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace qp::keyedfile {

using KeyFunction = std::function<std::string(const uint8_t* record, int key_number)>;

int RebuildIndex(std::string_view base_name, int32_t record_length, int key_count,
                 std::span<const uint8_t> key_table, const KeyFunction& key_of);

}  // namespace qp::keyedfile
