#include "keyedfile/index_page.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "keyedfile/engine_status.h"

namespace qp::keyedfile {

namespace {

// Key bytes moved one item at a time: the CRC index's 4-byte keys as one
// word, where a call to the library's copy for a few bytes costs more than
// the copy.
inline void CopyKeyBytes(void* to, const void* from, size_t n) {
  if (n == 4) {
    std::memcpy(to, from, 4);
  } else {
    std::memcpy(to, from, n);
  }
}

}  // namespace

void PageItem::SetKey(std::string_view k) {
  key_length = static_cast<uint8_t>(k.size());
  CopyKeyBytes(key.data(), k.data(), k.size());
}

IndexPage& IndexPage::operator=(const IndexPage& other) {
  if (this == &other) return *this;
  item_count = other.item_count;
  left_child = other.left_child;
  set_key_stride(other.stride_);
  // Items 1..item_count are all a page holds.
  const size_t n = other.item_count > 0 ? static_cast<size_t>(other.item_count) : 0;
  std::copy_n(other.records_.begin() + 1, n, records_.begin() + 1);
  std::copy_n(other.children_.begin() + 1, n, children_.begin() + 1);
  std::copy_n(other.lengths_.begin() + 1, n, lengths_.begin() + 1);
  if (n > 0) std::memcpy(keys_, other.keys_, n * stride_);
  return *this;
}

void IndexPage::set_key_stride(int key_length) {
  stride_ = static_cast<uint8_t>(key_length);
  const size_t need = KeyBlockBytes(key_length);
  if (need > key_capacity_) {
    // Uninitialised like the item arrays: only stored keys are ever read.
    owned_keys_.reset(new uint8_t[need]);
    keys_ = owned_keys_.get();
    key_capacity_ = need;
  }
}

PageItem IndexPage::Item(int i) const {
  PageItem item;
  item.record_number = records_[i];
  item.child = children_[i];
  item.key_length = lengths_[i];
  CopyKeyBytes(item.key.data(), &keys_[(i - 1) * stride_], lengths_[i]);
  return item;
}

void IndexPage::SetItem(int i, const PageItem& item) {
  SetItem(i, item.record_number, item.child, item.Key());
}

void IndexPage::SetItem(int i, int32_t record_number, int32_t child, std::string_view key) {
  if (keys_ == nullptr) set_key_stride(stride_);
  records_[i] = record_number;
  children_[i] = child;
  lengths_[i] = static_cast<uint8_t>(key.size());
  uint8_t* at = &keys_[(i - 1) * stride_];
  CopyKeyBytes(at, key.data(), key.size());
  // A short key's slot is zero-filled, so that a search may compare whole
  // slots without looking at the lengths.
  if (key.size() < stride_) std::memset(at + key.size(), 0, stride_ - key.size());
}

void IndexPage::MoveItems(int from, int to, int n) {
  if (n <= 0 || from == to) return;
  const size_t count = static_cast<size_t>(n);
  std::memmove(&records_[to], &records_[from], count * sizeof(int32_t));
  std::memmove(&children_[to], &children_[from], count * sizeof(int32_t));
  std::memmove(&lengths_[to], &lengths_[from], count);
  std::memmove(&keys_[(to - 1) * stride_], &keys_[(from - 1) * stride_], count * stride_);
}

void IndexPage::CopyItems(const IndexPage& source, int from, int to, int n) {
  if (n <= 0) return;
  if (keys_ == nullptr) set_key_stride(stride_);
  const size_t count = static_cast<size_t>(n);
  std::memcpy(&records_[to], &source.records_[from], count * sizeof(int32_t));
  std::memcpy(&children_[to], &source.children_[from], count * sizeof(int32_t));
  std::memcpy(&lengths_[to], &source.lengths_[from], count);
  std::memcpy(&keys_[(to - 1) * stride_], &source.keys_[(from - 1) * stride_], count * stride_);
}

size_t EncodePage(const IndexPage& page, int key_length, uint8_t* out) {
  PutLe16(out, page.item_count);
  PutLe32(out + 2, page.left_child);
  const size_t stride = static_cast<size_t>(key_length) + 9;
  uint8_t* p = out + 6;
  for (int i = 1; i <= page.item_count; ++i, p += stride) {
    PutLe32(p, page.RecordNumber(i));
    PutLe32(p + 4, page.Child(i));
    const std::string_view key = page.Key(i);
    p[8] = static_cast<uint8_t>(key.size());
    CopyKeyBytes(p + 9, key.data(), key.size());
    if (key.size() < static_cast<size_t>(key_length)) {
      std::memset(p + 9 + key.size(), 0, key_length - key.size());
    }
  }
  return UsedPageBytes(key_length, page.item_count);
}

int DecodePage(const uint8_t* in, int key_length, IndexPage* page) {
  int16_t count = GetLe16(in);
  if (count < 0 || count > kMaxItems) return kDamagedFile;
  page->set_key_stride(key_length);
  page->item_count = 0;
  page->left_child = GetLe32(in + 2);
  const size_t stride = static_cast<size_t>(key_length) + 9;
  const uint8_t* p = in + 6;
  for (int i = 1; i <= count; ++i, p += stride) {
    if (p[8] > key_length) return kDamagedFile;
    page->SetItem(i, GetLe32(p), GetLe32(p + 4),
                  std::string_view(reinterpret_cast<const char*>(p + 9), p[8]));
  }
  page->item_count = count;
  return 0;
}

int CompareKeys(std::string_view a, std::string_view b, int32_t ra, int32_t rb, bool duplicates) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
    if (x != y) return x > y ? 1 : -1;
  }
  if (a.size() != b.size()) return a.size() > b.size() ? 1 : -1;
  if (!duplicates || ra == rb) return 0;
  return ra > rb ? 1 : -1;
}

namespace {

// The binary search shared by both key comparisons; compare(m) orders the
// searched key against item m.
template <typename Compare>
SearchResult BinarySearch(int item_count, const Compare& compare) {
  unsigned l = 1;
  int r = item_count;
  unsigned m = 0;
  do {
    m = (l + static_cast<unsigned>(r)) / 2;
    int c = compare(static_cast<int>(m));
    if (c <= 0) r = static_cast<int>(m) - 1;
    if (c >= 0) l = m + 1;
  } while (r >= static_cast<int>(l));
  if (static_cast<int>(l) - r > 1) return {true, static_cast<int>(m)};
  return {false, r};
}

// A key of at most 8 bytes as a number whose order is the keys' byte order
// when ties are broken by length: the bytes big-endian, zero-filled.
uint64_t ShortKeyValue(const uint8_t* word, size_t length) {
  uint64_t v;
  std::memcpy(&v, word, sizeof v);
  v = __builtin_bswap64(v);
  return length == 0 ? 0 : v & (~uint64_t{0} << (64 - 8 * length));
}

int Order(uint64_t a, uint64_t b) { return a == b ? 0 : (a > b ? 1 : -1); }

// How many of the first n 4-byte key slots at `keys` hold a smaller number
// than `value`, each slot read as a big-endian number. The vector forms load
// 8 or 16 slots a step, all loads independent of each other, where a binary
// search waits on one cache line after another; they read whole steps past
// the n slots. REQUIRES: 1 <= n <= 62; the block holds 256 bytes.
using CountSmallerFunction = int (*)(const uint8_t* keys, int n, uint32_t value);

__attribute__((target("avx2"))) int CountSmallerAvx2(const uint8_t* keys, int n, uint32_t value) {
  // Reverses the bytes of each 32-bit lane: slots to numbers.
  const __m256i to_number = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                             3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  // The compare is signed: both sides have their top bit flipped.
  const __m256i flip = _mm256_set1_epi32(INT32_MIN);
  const __m256i wanted = _mm256_set1_epi32(static_cast<int32_t>(value ^ 0x80000000u));
  uint64_t smaller = 0;
  for (int step = 0; step * 8 < n; ++step) {
    __m256i slots = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys + step * 32));
    slots = _mm256_xor_si256(_mm256_shuffle_epi8(slots, to_number), flip);
    const __m256i less = _mm256_cmpgt_epi32(wanted, slots);
    smaller |= uint64_t{static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(less)))}
               << (step * 8);
  }
  return std::popcount(smaller & ((uint64_t{1} << n) - 1));
}

__attribute__((target("avx512f,avx512bw"))) int CountSmallerAvx512(const uint8_t* keys, int n,
                                                                    uint32_t value) {
  // Reverses the bytes of each 32-bit lane: slots to numbers.
  const __m512i to_number = _mm512_set4_epi32(0x0C0D0E0F, 0x08090A0B, 0x04050607, 0x00010203);
  const __m512i wanted = _mm512_set1_epi32(static_cast<int32_t>(value));
  uint64_t smaller = 0;
  for (int step = 0; step * 16 < n; ++step) {
    const __m512i slots = _mm512_shuffle_epi8(_mm512_loadu_si512(keys + step * 64), to_number);
    smaller |= uint64_t{_mm512_cmplt_epu32_mask(slots, wanted)} << (step * 16);
  }
  return std::popcount(smaller & ((uint64_t{1} << n) - 1));
}

static_assert(IndexPage::KeyBlockBytes(4) >= 4 * 64, "a page of 4-byte keys is read in whole steps");

// A 4-byte key slot as a big-endian number.
uint32_t SlotNumber(const uint8_t* slot) {
  uint32_t v;
  std::memcpy(&v, slot, sizeof v);
  return __builtin_bswap32(v);
}

bool Supports(SlotCounter counter) {
  __builtin_cpu_init();  // may run before the runtime's own set-up
  switch (counter) {
    case SlotCounter::kScalar:
      return true;
    case SlotCounter::kAvx2:
      return __builtin_cpu_supports("avx2");
    case SlotCounter::kAvx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  }
  return false;
}

CountSmallerFunction CounterFunction(SlotCounter counter) {
  switch (counter) {
    case SlotCounter::kAvx2:
      return CountSmallerAvx2;
    case SlotCounter::kAvx512:
      return CountSmallerAvx512;
    case SlotCounter::kScalar:
      break;
  }
  return nullptr;  // a binary search instead
}

// Null: pages of 4-byte keys are searched like other short keys.
CountSmallerFunction g_count_smaller = CounterFunction(BestSlotCounter());

}  // namespace

SlotCounter BestSlotCounter() {
  for (SlotCounter c : {SlotCounter::kAvx512, SlotCounter::kAvx2}) {
    if (Supports(c)) return c;
  }
  return SlotCounter::kScalar;
}

bool UseSlotCounter(SlotCounter counter) {
  if (!Supports(counter)) return false;
  g_count_smaller = CounterFunction(counter);
  return true;
}

SearchKey::SearchKey(std::string_view key, int32_t record_number, bool duplicates)
    : key_(key), record_number_(record_number), duplicates_(duplicates) {
  // Byte by byte: a copy to a word and a load of the word back would wait
  // for the copy's stores.
  for (size_t i = 0; i < key.size() && i < 8; ++i) {
    short_value_ |= uint64_t{static_cast<uint8_t>(key[i])} << (56 - 8 * i);
  }
}

SearchResult SearchPage(const IndexPage& page, const SearchKey& search) {
  if (page.item_count < 1) return {false, 0};
  const std::string_view key = search.key();
  const int32_t record_number = search.record_number();
  const bool duplicates = search.duplicates();
  if (page.key_stride() <= 8 && search.is_short()) {
    // Short keys (the CRC index's 4 bytes) compare as single numbers.
    const uint64_t value = search.short_value();
    auto compare = [&](int m) {
      const size_t length = page.KeyLength(m);
      int c = Order(value, ShortKeyValue(page.KeyBytes(m), length));
      if (c == 0) c = Order(key.size(), length);
      if (c == 0 && duplicates) {
        const int32_t other = page.RecordNumber(m);
        c = record_number == other ? 0 : (record_number > other ? 1 : -1);
      }
      return c;
    };
    if (page.key_stride() == 4 && g_count_smaller != nullptr) {
      // Zero-filled slots read as numbers order like ShortKeyValue: the items
      // whose slot is smaller come first, then those with the same four bytes
      // (ordered by length and record number), then the greater ones.
      const int n = page.item_count;
      const auto wanted = static_cast<uint32_t>(value >> 32);
      int m = 1 + g_count_smaller(page.KeyBytes(1), n, wanted);
      // A slot that is not smaller and differs is greater: the lengths are
      // read only for slots equal to the key's.
      for (; m <= n && SlotNumber(page.KeyBytes(m)) == wanted; ++m) {
        const int c = compare(m);
        if (c == 0) return {true, m};
        if (c < 0) break;
      }
      return {false, m - 1};
    }
    return BinarySearch(page.item_count, compare);
  }
  return BinarySearch(page.item_count, [&](int m) {
    return CompareKeys(key, page.Key(m), record_number, page.RecordNumber(m), duplicates);
  });
}

}  // namespace qp::keyedfile
