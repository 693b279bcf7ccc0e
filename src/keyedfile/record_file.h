// Keyed file sets: a data file of fixed-length records with a free list, and
// an index file holding one B-tree per key. This module owns the set, the
// headers of both files, record storage and the registry of open sets.
//
// Data file: record n at byte n * UnitLength; record 0 is the header record,
// whose first 21 bytes are the data SpaceHeader. A data record's first 4
// bytes are its FreeLink: 0 while in use, else the next free number (-1 ends).
// Index file: rows of RowSize bytes; key k's page n at n * RowSize +
// RowOffset(k); key k's SpaceHeader at byte RowOffset(k) of row 0.
//
// SpaceHeader, 21 bytes, little-endian:
//   offset size  data header (record 0)      key header (row 0)
//   0      4     FreeHead                     FreeHead of the key's pages
//   4      4     FreeCount                    FreeCount
//   8      4     Allocated                    Allocated
//   12     4     UnitLength = record length   UnitLength = page size
//   16     4     KeyCount                     Root
//   20     1     UpdateMarker (1 while open)  AllowDuplicates (0 or 1)
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keyedfile/file_primitives.h"
#include "platform/coding.h"

namespace qp::keyedfile {

inline constexpr int kSpaceHeaderSize = 21;
inline constexpr int kMinRecordLength = kSpaceHeaderSize;
inline constexpr int kMaxKeys = 100;
inline constexpr int kMaxKeyLength = 30;
inline constexpr int kMaxItems = 62;
inline constexpr int kMinItems = 31;

// Page size of a key: 6 header bytes and 62 items of KeyLength + 9 bytes.
constexpr int32_t PageSize(int key_length) { return 6 + kMaxItems * (key_length + 9); }

// Bookkeeping of one allocation space (entry 0: data records; k: key k).
struct SpaceDescriptor {
  int32_t free_head = -1;
  int32_t free_count = 0;
  int32_t allocated = 0;
  int32_t unit_length = 0;
  int32_t root = 0;
  bool allow_duplicates = false;
  uint8_t key_length = 0;
  int32_t row_offset = 0;
  bool header_dirty = false;
  bool last_from_free_list = false;
  // Kept by the page pool: for page n, 1 + the buffer holding it, or 0.
  std::vector<int32_t> pool_slots;
};

struct FileSet {
  EngineFile data_file;
  EngineFile index_file;
  uint8_t key_count = 0;
  int32_t row_size = 0;
  int32_t row_count = 0;
  std::vector<SpaceDescriptor> spaces;
  bool update_marked = false;
};

// The decoded 21-byte SpaceHeader (the 5th field is KeyCount or Root, the
// last the UpdateMarker or AllowDuplicates).
struct SpaceHeader {
  int32_t free_head = -1;
  int32_t free_count = 0;
  int32_t allocated = 0;
  int32_t unit_length = 0;
  int32_t fifth = 0;
  uint8_t flag = 0;
};
void EncodeSpaceHeader(const SpaceHeader& h, uint8_t* out);
SpaceHeader DecodeSpaceHeader(const uint8_t* in);

// Engine start-up: empties the registry, clears the status and installs the
// termination step that closes every open set (and gives back the pool).
void StartKeyedFileEngine();

// Creates (or empties) base.DAT and, with keys, base.IX. The key table holds
// one (KeyLength, AllowDuplicates) byte pair per key. On failure *set is null
// and no file the call created remains.
int CreateFileSet(FileSet*& set, std::string_view base_name, int32_t record_length, int key_count,
                  std::span<const uint8_t> key_table);
// Writes everything back, closes both files, destroys the set, nulls *set.
int CloseFileSet(FileSet*& set);

// A set with key spaces and no files, to build trees in the page pool before
// the files they belong to exist (its trees must fit the pool: a page to be
// written back or read fails with kBadHandle). Not registered; null and
// *code set for a bad key table.
std::unique_ptr<FileSet> CreateDetachedSet(int key_count, std::span<const uint8_t> key_table,
                                           int* code);
// Gives key `key` of a set just created the tree built for it in a detached
// set of the same key table (its pages in the pool, its index rows); the
// detached key space is left empty. REQUIRES: no other key of `set` has
// pages yet. kBadKeyCount when the sets do not match.
int AdoptKeySpace(FileSet* set, int key, FileSet* detached);

int AddRecord(FileSet* set, int32_t& record_number, const uint8_t* record);
int PutRecord(FileSet* set, int32_t record_number, const uint8_t* record);
int GetRecord(FileSet* set, int32_t record_number, uint8_t* record);
int DeleteRecord(FileSet* set, int32_t record_number);
int32_t UsedRecords(const FileSet* set);

// Deletions put off until a run of additions ends, so that no addition takes
// a deleted record's place. Defer(n) writes record n's free link at once (a
// record just added still sits in the data file's window, so this costs no
// transfer of its own); Commit puts the deferred records on the free list.
// The files end byte for byte as after DeleteRecord for each deferred record,
// in order, at the Commit. REQUIRES: nothing else changes the data free list
// between the first Defer and Commit (additions then only append).
class DeferredDeletes final {
 public:
  explicit DeferredDeletes(FileSet* set) : set_(set) {}
  // 0, or the error of writing the link (the record is then not deleted).
  int Defer(int32_t record_number);
  void Commit();

 private:
  FileSet* set_;
  int32_t last_ = 0;
  int32_t count_ = 0;
};

std::string ForceExtension(std::string_view name, std::string_view extension);

// Internal operations of the pages and the trees.
int Allocate(FileSet* set, int space, int32_t& number);
int Release(FileSet* set, int space, int32_t number);
int MarkUpdate(FileSet* set);
int WriteKeyHeader(FileSet* set, int key);
// Byte position of page n of key k in the index file.
int64_t PageOffset(const FileSet* set, int key, int32_t page_number);
// True while the set is registered (created and not yet closed).
bool IsRegistered(const FileSet* set);

}  // namespace qp::keyedfile
