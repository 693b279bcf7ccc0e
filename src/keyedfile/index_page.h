// B-tree index pages: the in-memory form, the on-disk form, the order of
// keys and the search inside a page shared by inserting and deleting.
//
// Page of a key with key length L on disk (item i = 1..62, stride L + 9):
//   byte                 size  field
//   0                    2     ItemCount (signed, 0..62)
//   2                    4     LeftChild (0 in a leaf)
//   6 + (i-1)(L+9)       4     item i RecordNumber
//   10 + (i-1)(L+9)      4     item i Child (0 in a leaf)
//   14 + (i-1)(L+9)      1     item i key length (0..L)
//   15 + (i-1)(L+9)      L     item i key bytes (those past its length: no meaning)
// Only the first 6 + ItemCount * (L + 9) bytes are written; a page is read
// whole (6 + 62 * (L + 9) bytes).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "keyedfile/record_file.h"

namespace qp::keyedfile {

// One entry of a page, as a value.
struct PageItem {
  int32_t record_number = 0;
  int32_t child = 0;
  uint8_t key_length = 0;
  std::array<uint8_t, kMaxKeyLength> key{};

  std::string_view Key() const { return {reinterpret_cast<const char*>(key.data()), key_length}; }
  void SetKey(std::string_view k);  // REQUIRES: k.size() <= 30
};

// A page in memory. Items are numbered 1..62 as on disk. The fields are kept
// in separate arrays, keys packed at the stride of the key length, so that a
// search touches few cache lines. The key bytes live in a block sized for the
// stride, so a page of 4-byte keys takes about as much memory as on disk.
// A page that is given no stride holds keys of up to 30 bytes.
class IndexPage {
 public:
  int16_t item_count = 0;
  int32_t left_child = 0;

  IndexPage() = default;
  // A copy owns its key block, whoever provided the original's.
  IndexPage(const IndexPage& other) { *this = other; }
  IndexPage& operator=(const IndexPage& other);

  // Keys go to `block` (capacity bytes, owned by the caller and outliving
  // the page) while they fit; the page pool gives each buffer its own part
  // of one large block this way.
  void UseKeyBlock(uint8_t* block, size_t capacity) {
    keys_ = block;
    key_capacity_ = capacity;
    owned_keys_.reset();
  }
  // Makes room for keys of this length; items stored before are lost when
  // the stride changes.
  void set_key_stride(int key_length);
  int key_stride() const { return stride_; }
  // Memory the key block of a page with this key length takes: the keys and
  // a word of slack, so that a short key can be loaded as one 8-byte word.
  static constexpr size_t kKeySlackBytes = 8;
  static constexpr size_t KeyBlockBytes(int key_length) {
    return static_cast<size_t>(kMaxItems + 1) * static_cast<size_t>(key_length) + kKeySlackBytes;
  }

  int32_t RecordNumber(int i) const { return records_[i]; }
  int32_t Child(int i) const { return children_[i]; }
  void SetChild(int i, int32_t child) { children_[i] = child; }
  // Child i: LeftChild for 0, else item i's Child.
  int32_t ChildAt(int i) const { return i == 0 ? left_child : children_[i]; }
  std::string_view Key(int i) const {
    return {reinterpret_cast<const char*>(&keys_[(i - 1) * stride_]), lengths_[i]};
  }
  // Item i's key bytes, followed by at least kKeySlackBytes readable bytes.
  const uint8_t* KeyBytes(int i) const { return &keys_[(i - 1) * stride_]; }
  uint8_t KeyLength(int i) const { return lengths_[i]; }
  PageItem Item(int i) const;
  // REQUIRES: item.key_length <= the key stride.
  void SetItem(int i, const PageItem& item);
  // Stores one item from its parts (the decoder's path: no PageItem copy).
  // REQUIRES: key.size() <= the key stride.
  void SetItem(int i, int32_t record_number, int32_t child, std::string_view key);
  // Moves n items starting at position from to position to (overlap allowed).
  void MoveItems(int from, int to, int n);
  // Copies n items of `source` from position from to this page's position to.
  // REQUIRES: source is another page of the same key stride.
  void CopyItems(const IndexPage& source, int from, int to, int n);

 private:
  // Until set_key_stride: room for the longest keys, made at the first item.
  uint8_t stride_ = kMaxKeyLength;
  // Left uninitialised on purpose: only items 1..item_count are ever read,
  // and the pool's memory is then touched only as pages come in.
  std::array<uint8_t, kMaxItems + 2> lengths_;
  std::array<int32_t, kMaxItems + 2> records_;
  std::array<int32_t, kMaxItems + 2> children_;
  uint8_t* keys_ = nullptr;  // KeyBlockBytes(stride_) or more
  size_t key_capacity_ = 0;
  std::unique_ptr<uint8_t[]> owned_keys_;  // keys_ when the page made its own
};

// Bytes a page of `key_length` takes when written with its items in use.
constexpr size_t UsedPageBytes(int key_length, int item_count) {
  return 6 + static_cast<size_t>(item_count) * (key_length + 9);
}
// Serialises the items in use; returns the number of bytes written to out
// (which must hold PageSize(key_length) bytes).
size_t EncodePage(const IndexPage& page, int key_length, uint8_t* out);
// Reads a whole page; kDamagedFile when the item count lies outside 0..62 or
// an item's key is longer than the key length.
int DecodePage(const uint8_t* in, int key_length, IndexPage* page);

// -1, 0 or 1: bytes unsigned, a proper prefix first; equal keys are ordered
// by record number when duplicates are allowed, else they are equal.
int CompareKeys(std::string_view a, std::string_view b, int32_t ra, int32_t rb, bool duplicates);

struct SearchResult {
  bool found = false;
  int position = 0;  // found: M; otherwise R, the number of smaller items
};

// A key made ready for searching page after page: a key of at most 8 bytes
// is also kept as the number its pages' keys are compared with.
class SearchKey {
 public:
  SearchKey(std::string_view key, int32_t record_number, bool duplicates);
  std::string_view key() const { return key_; }
  int32_t record_number() const { return record_number_; }
  bool duplicates() const { return duplicates_; }
  bool is_short() const { return key_.size() <= 8; }
  // The bytes big-endian, zero-filled (when is_short).
  uint64_t short_value() const { return short_value_; }

 private:
  std::string_view key_;
  int32_t record_number_;
  bool duplicates_;
  uint64_t short_value_ = 0;
};

// REQUIRES: page.item_count >= 1 (an empty page gives R = 0).
SearchResult SearchPage(const IndexPage& page, const SearchKey& key);
inline SearchResult SearchPage(const IndexPage& page, std::string_view key, int32_t record_number,
                               bool duplicates) {
  return SearchPage(page, SearchKey(key, record_number, duplicates));
}

// How a page of 4-byte keys is counted through: the widest vector
// instructions the processor has, unless a test chose others.
enum class SlotCounter { kScalar, kAvx2, kAvx512 };
// False (and nothing changed) when the processor lacks the instructions.
bool UseSlotCounter(SlotCounter counter);
SlotCounter BestSlotCounter();

}  // namespace qp::keyedfile
