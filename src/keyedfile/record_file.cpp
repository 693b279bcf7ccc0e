/*
 * Keeps a data file of fixed-length records and an index file of key pages together as one set,
 * numbering both from 1 because record 0 and row 0 hold headers. CreateFileSet makes a set, the
 * registry owns it, and callers use a plain pointer until CloseFileSet destroys it. Allocate and
 * Release serve records and pages alike: the descriptors in memory hold the head and length of
 * each free list, while the links lie in the freed slots themselves. The functions that change
 * records call MarkUpdate first, and CloseFileSet writes the descriptors back to the file headers.
 */
#include "keyedfile/record_file.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "keyedfile/engine_status.h"
#include "keyedfile/page_pool.h"
#include "platform/runtime.h"

namespace qp::keyedfile {

namespace {

// Record transfers of the data file are gathered in a window of this size.
constexpr size_t kDataWindowBytes = 64 * 1024;
// The index file's window: a few pages, so that a page read back after its
// eviction brings its neighbours along without costing much for a lone page,
// and the rows the file grows by are written a window at a time.
constexpr size_t kIndexWindowBytes = 16 * 1024;

// Open sets in creation order; the registry owns them.
std::vector<std::unique_ptr<FileSet>>& Registry() {
  static std::vector<std::unique_ptr<FileSet>> registry;
  return registry;
}

// The widening to 64 bits comes before the multiplication, so an offset past 2 GB does not
// overflow. With 100-byte records, record 3 starts at byte 300.
int64_t RecordOffset(const FileSet* set, int32_t n) {
  return static_cast<int64_t>(n) * set->spaces[0].unit_length;
}

// Offset of the first 4 bytes of record or page n of a space.
int64_t LinkOffset(const FileSet* set, int space, int32_t n) {
  return space == 0 ? RecordOffset(set, n) : PageOffset(set, space, n);
}

EngineFile& SpaceFile(FileSet* set, int space) {
  return space == 0 ? set->data_file : set->index_file;
}

// The last field goes out as 0, which clears the update mark, so this belongs at the end of a
// close and not in the middle of work on the set.
int WriteDataHeader(FileSet* set) {
  const SpaceDescriptor& s = set->spaces[0];
  uint8_t bytes[kSpaceHeaderSize];
  EncodeSpaceHeader({s.free_head, s.free_count, s.allocated, s.unit_length, set->key_count, 0},
                    bytes);
  return set->data_file.WriteThrough(0, bytes, sizeof bytes);
}

}  // namespace

void EncodeSpaceHeader(const SpaceHeader& h, uint8_t* out) {
  PutLe32(out + 0, h.free_head);
  PutLe32(out + 4, h.free_count);
  PutLe32(out + 8, h.allocated);
  PutLe32(out + 12, h.unit_length);
  PutLe32(out + 16, h.fifth);
  out[20] = h.flag;
}

SpaceHeader DecodeSpaceHeader(const uint8_t* in) {
  return {GetLe32(in),      GetLe32(in + 4),  GetLe32(in + 8),
          GetLe32(in + 12), GetLe32(in + 16), in[20]};
}

// With two keys of lengths 4 and 10 the pages take 812 and 1184 bytes, so a row has 1996; page 3
// of key 2 then lies at 3 * 1996 + 812 = 6800.
int64_t PageOffset(const FileSet* set, int key, int32_t page_number) {
  return static_cast<int64_t>(page_number) * set->row_size + set->spaces[key].row_offset;
}

// Compares addresses only and never looks into the set, so it may be asked about a pointer whose
// set has been closed.
bool IsRegistered(const FileSet* set) {
  const auto& reg = Registry();
  return std::any_of(reg.begin(), reg.end(), [&](const auto& p) { return p.get() == set; });
}

void StartKeyedFileEngine() {
  Registry().clear();
  ClearStatus();
  AddTerminationHandler([](ExitState&) {
    int first = 0;
    while (!Registry().empty()) {
      FileSet* set = Registry().front().get();
      // CloseFileSet takes the set out of the registry even when it reports an error, which is
      // what ends this loop. The first error is kept for the final status, since each close
      // overwrites the status.
      int code = CloseFileSet(set);
      if (first == 0) first = code;
    }
    // The pool goes last, because closing a set still flushes its pages from there.
    ReleasePagePool();
    SetStatus(first);
  });
}

std::string ForceExtension(std::string_view name, std::string_view extension) {
  // "\" and "/" both separate path components.
  size_t dot = name.rfind('.');
  // A dot followed by a separator belongs to a directory name: "a.b\file" becomes "a.b\file.DAT",
  // while "file.TXT" becomes "file.DAT".
  if (dot != std::string_view::npos && name.find_first_of("\\/", dot) == std::string_view::npos) {
    return std::string(name.substr(0, dot + 1)) + std::string(extension);
  }
  return std::string(name) + "." + std::string(extension);
}

namespace {

// The key spaces of a new set, empty, from its key table: 0 or kBadKeyLength.
int SetUpKeySpaces(FileSet* fs, int key_count, std::span<const uint8_t> key_table) {
  fs->key_count = static_cast<uint8_t>(key_count);
  fs->row_count = 0;
  fs->row_size = 0;
  for (int k = 1; k <= key_count; ++k) {
    uint8_t length = key_table[(k - 1) * 2];
    if (length < 1 || length > kMaxKeyLength) return kBadKeyLength;
    SpaceDescriptor& s = fs->spaces[k];
    s = SpaceDescriptor{};
    s.key_length = length;
    s.unit_length = PageSize(length);
    s.row_offset = fs->row_size;
    fs->row_size += s.unit_length;
    s.allow_duplicates = key_table[(k - 1) * 2 + 1] != 0;
    // Marked dirty from the start so that the close writes a header even for a key that never
    // received an entry.
    s.header_dirty = true;
    s.last_from_free_list = true;
  }
  return 0;
}

}  // namespace

std::unique_ptr<FileSet> CreateDetachedSet(int key_count, std::span<const uint8_t> key_table,
                                           int* code) {
  *code = 0;
  if (key_count < 1 || key_count > kMaxKeys ||
      key_table.size() < static_cast<size_t>(key_count) * 2) {
    *code = kBadKeyCount;
    return nullptr;
  }
  auto fs = std::make_unique<FileSet>();
  fs->spaces.resize(static_cast<size_t>(key_count) + 1);
  fs->update_marked = true;  // nothing on a disk to mark
  *code = SetUpKeySpaces(fs.get(), key_count, key_table);
  if (*code != 0) return nullptr;
  return fs;
}

int AdoptKeySpace(FileSet* set, int key, FileSet* detached) {
  SpaceDescriptor& space = set->spaces[key];
  const SpaceDescriptor& built = detached->spaces[key];
  if (set->key_count != detached->key_count || set->row_size != detached->row_size ||
      space.key_length != built.key_length || space.allow_duplicates != built.allow_duplicates ||
      set->row_count != 0 || space.allocated != 0) {
    return kBadKeyCount;
  }
  // The file grows before anything is moved, so a failure here leaves both sets as they were. The
  // extra row is row 0 with the headers: 5 rows of pages need 6 * row_size bytes.
  int code = set->index_file.ExtendWithZeros(static_cast<int64_t>(detached->row_count + 1) *
                                             set->row_size);
  if (code != 0) return code;
  MoveSetPages(detached, set);
  // The move takes root, counts, free list and pool_slots along together. The built descriptor
  // also brings its dirty flag, so the close of the adopting set writes the header.
  space = std::move(detached->spaces[key]);
  detached->spaces[key] = SpaceDescriptor{};
  set->row_count = detached->row_count;
  return 0;
}

int CreateFileSet(FileSet*& set, std::string_view base_name, int32_t record_length, int key_count,
                  std::span<const uint8_t> key_table) {
  ClearStatus();
  set = nullptr;
  // Record 0 must have room for the 21-byte header.
  if (record_length < kMinRecordLength) return SetStatus(kRecordLengthTooSmall);
  if (key_count < 0 || key_count > kMaxKeys ||
      key_table.size() < static_cast<size_t>(key_count) * 2) {
    return SetStatus(kBadKeyCount);
  }
  std::unique_ptr<FileSet> fs(new (std::nothrow) FileSet);
  if (!fs) return SetStatus(kNoMemoryForSet);

  const std::string data_path = ForceExtension(base_name, "DAT");
  const std::string index_path = ForceExtension(base_name, "IX");
  (void)DeleteFile(ForceExtension(base_name, "DIA"));

  fs->spaces.resize(static_cast<size_t>(key_count) + 1);

  int code = fs->data_file.Create(data_path);
  if (code != 0) return SetStatus(code);
  if (key_count < 1) {
    // An index left by an earlier set of the same name would not belong to the new data file.
    if (FileExists(index_path)) (void)DeleteFile(index_path);
  } else {
    code = fs->index_file.Create(index_path);
    if (code != 0) {
      (void)fs->data_file.Close();
      (void)DeleteFile(data_path);
      return SetStatus(code);
    }
  }
  // From here on a failure removes every file this call created.
  auto fail = [&](int failure) {
    (void)fs->data_file.Close();
    (void)DeleteFile(data_path);
    if (key_count > 0) {
      (void)fs->index_file.Close();
      (void)DeleteFile(index_path);
    }
    return SetStatus(failure);
  };

  SpaceDescriptor& data = fs->spaces[0];
  data = SpaceDescriptor{};
  data.unit_length = record_length;
  data.header_dirty = true;
  data.last_from_free_list = true;
  // Matches the mark that goes out with record 0 below, so MarkUpdate finds nothing to do for a
  // new set.
  fs->update_marked = true;

  {
    std::vector<uint8_t> header(static_cast<size_t>(record_length), 0);
    // Byte 20 is the update mark. The counts beside it stay zero on file until the close writes
    // the real header.
    header[20] = 1;
    code = fs->data_file.WriteThrough(0, header.data(), header.size());
    if (code != 0) return fail(code);
  }

  // The key lengths are checked only here, when the files already exist, so a bad one has to go
  // through fail to remove them.
  if (code = SetUpKeySpaces(fs.get(), key_count, key_table); code != 0) return fail(code);
  if (key_count > 0) {
    std::vector<uint8_t> row(static_cast<size_t>(fs->row_size), 0);
    code = fs->index_file.WriteThrough(0, row.data(), row.size());
    if (code != 0) return fail(code);
  }
  fs->data_file.SetWindow(kDataWindowBytes);
  if (key_count > 0) fs->index_file.SetWindow(kIndexWindowBytes);

  // The pointer is taken before ownership moves to the registry. It stays valid when the vector
  // grows, because only the unique_ptr is moved and not the set.
  set = fs.get();
  Registry().push_back(std::move(fs));
  return 0;
}

int CloseFileSet(FileSet*& set) {
  ClearStatus();
  auto& reg = Registry();
  auto it = std::find_if(reg.begin(), reg.end(), [&](const auto& p) { return p.get() == set; });
  if (set == nullptr || it == reg.end()) return SetStatus(kSetNotOpen);
  // Ownership leaves the registry before any write, so the set is destroyed at the end whichever
  // step fails. A caller who gets kCloseFailed has a null pointer and cannot retry.
  std::unique_ptr<FileSet> fs = std::move(*it);
  reg.erase(it);

  bool failed = false;
  int code = FlushSetPages(fs.get(), true);
  if (code == 0) {
    for (int k = 1; k <= fs->key_count; ++k) {
      if (!fs->spaces[k].header_dirty) continue;
      if (WriteKeyHeader(fs.get(), k) != 0) {
        failed = true;
        break;
      }
      fs->spaces[k].header_dirty = false;
    }
  } else {
    failed = true;
    // The set's remaining pages are given up; no buffer may refer to it.
    DropSetPages(fs.get());
  }
  // Both files reach the disk before they count as closed: the index before
  // the data header that clears the update mark, and that header last, so a
  // clear mark after a power cut means the whole set was written. Both
  // files are on their way to the disk before the first wait, so that the
  // two writes overlap; the header, written in place, needs its data synced.
  if (!failed && fs->key_count > 0 && fs->index_file.StartWriteBack() != 0) failed = true;
  if (!failed && fs->data_file.StartWriteBack() != 0) failed = true;
  if (fs->key_count > 0) {
    if (!failed && fs->index_file.Sync() != 0) failed = true;
    if (fs->index_file.Close() != 0) failed = true;
  }
  if (!failed && fs->data_file.Sync() != 0) failed = true;
  if (WriteDataHeader(fs.get()) != 0) failed = true;
  if (!failed && fs->data_file.DataSync() != 0) failed = true;
  if (fs->data_file.Close() != 0) failed = true;
  fs.reset();
  set = nullptr;
  return SetStatus(failed ? kCloseFailed : 0);
}

int Allocate(FileSet* set, int space, int32_t& number) {
  SpaceDescriptor& s = set->spaces[space];
  s.header_dirty = true;
  if (s.free_head == -1) {
    s.last_from_free_list = false;
    s.allocated += 1;
    number = s.allocated;
    // All keys share the rows, so the file grows only when this key passes the longest one. With
    // row_count 4, a fifth page extends the file to 6 rows, row 0 included; another key's fifth
    // page then finds its place ready.
    if (space > 0 && number > set->row_count) {
      // The index grows by a row of zeros (a detached set's index file comes
      // with the set that adopts its keys).
      int code = set->index_file.is_open()
                     ? set->index_file.ExtendWithZeros(static_cast<int64_t>(set->row_count + 2) *
                                                       set->row_size)
                     : 0;
      if (code != 0) {
        // Takes the number back, so that the next call tries the same page again.
        s.allocated -= 1;
        return code;
      }
      set->row_count += 1;
    }
    return 0;
  }
  number = s.free_head;
  // The head and count come from the file set's bookkeeping and are checked before the head is
  // used as an offset.
  if (number < 1 || number > s.allocated || s.free_count < 1) return kDamagedFile;
  uint8_t link[4];
  int code = SpaceFile(set, space).ReadAt(LinkOffset(set, space, number), link, 4);
  if (code != 0) return code;
  int32_t next = GetLe32(link);
  // A link may only end the list or name another number in range; one that names itself would hand
  // out the same slot again and again. The head and count change only after this check.
  if (next != -1 && (next < 1 || next > s.allocated || next == number)) return kDamagedFile;
  s.free_head = next;
  s.last_from_free_list = true;
  s.free_count -= 1;
  return 0;
}

// The link is written before the head changes, so a failed write leaves the list intact. With head
// 7, releasing 3 stores 7 in slot 3 and makes 3 the head, and the next Allocate returns 3. The
// number must be in use.
int Release(FileSet* set, int space, int32_t number) {
  SpaceDescriptor& s = set->spaces[space];
  s.header_dirty = true;
  uint8_t link[4];
  PutLe32(link, s.free_head);
  int code = SpaceFile(set, space).WriteAt(LinkOffset(set, space, number), link, 4);
  if (code != 0) return code;
  s.free_head = number;
  s.free_count += 1;
  return 0;
}

int MarkUpdate(FileSet* set) {
  if (set->update_marked) return 0;
  const uint8_t one = 1;
  int code = set->data_file.WriteThrough(20, &one, 1);
  // Set only after a successful write, so a failed mark is tried again at the next change.
  if (code == 0) set->update_marked = true;
  return code;
}

int WriteKeyHeader(FileSet* set, int key) {
  const SpaceDescriptor& s = set->spaces[key];
  uint8_t bytes[kSpaceHeaderSize];
  EncodeSpaceHeader({s.free_head, s.free_count, s.allocated, s.unit_length, s.root,
                     static_cast<uint8_t>(s.allow_duplicates ? 1 : 0)},
                    bytes);
  return set->index_file.WriteThrough(s.row_offset, bytes, sizeof bytes);
}

int AddRecord(FileSet* set, int32_t& record_number, const uint8_t* record) {
  ClearStatus();
  int code = MarkUpdate(set);
  if (code != 0) return SetStatus(code);
  code = Allocate(set, 0, record_number);
  if (code != 0) return SetStatus(code);
  code = set->data_file.WriteAt(RecordOffset(set, record_number), record,
                                static_cast<size_t>(set->spaces[0].unit_length));
  // An appended number is given back when its record could not be written; last_from_free_list
  // tells which way Allocate took.
  if (code != 0 && !set->spaces[0].last_from_free_list) set->spaces[0].allocated -= 1;
  return SetStatus(code);
}

int PutRecord(FileSet* set, int32_t record_number, const uint8_t* record) {
  ClearStatus();
  // Record 0 is the header, and writing it would replace the counts and the update mark.
  if (record_number == 0) return SetStatus(kPutRecordZero);
  int code = MarkUpdate(set);
  if (code != 0) return SetStatus(code);
  return SetStatus(set->data_file.WriteAt(RecordOffset(set, record_number), record,
                                          static_cast<size_t>(set->spaces[0].unit_length)));
}

int GetRecord(FileSet* set, int32_t record_number, uint8_t* record) {
  ClearStatus();
  return SetStatus(set->data_file.ReadAt(RecordOffset(set, record_number), record,
                                         static_cast<size_t>(set->spaces[0].unit_length)));
}

// Only the first 4 bytes of the record are overwritten, by the free link; the others stay until
// the number is used again.
int DeleteRecord(FileSet* set, int32_t record_number) {
  ClearStatus();
  int code = MarkUpdate(set);
  if (code != 0) return SetStatus(code);
  return SetStatus(Release(set, 0, record_number));
}

// The descriptor stays untouched until Commit. With free head 5, deferring 8 and then 9 writes
// link 5 into record 8 and link 8 into record 9; Commit makes 9 the head and adds 2 to the count.
// After a failed write the chain continues from the last record that succeeded.
int DeferredDeletes::Defer(int32_t record_number) {
  ClearStatus();
  int code = MarkUpdate(set_);
  if (code != 0) return SetStatus(code);
  // The first links to the free list as it stands; each later one to the
  // record deferred before it.
  uint8_t link[4];
  PutLe32(link, count_ == 0 ? set_->spaces[0].free_head : last_);
  code = set_->data_file.WriteAt(LinkOffset(set_, 0, record_number), link, sizeof link);
  if (code != 0) return SetStatus(code);
  last_ = record_number;
  count_ += 1;
  return 0;
}

// Changes memory only and so cannot fail. Resetting the count lets the object start a new chain
// from the then current head.
void DeferredDeletes::Commit() {
  if (count_ == 0) return;
  SpaceDescriptor& s = set_->spaces[0];
  s.header_dirty = true;
  s.free_head = last_;
  s.free_count += count_;
  count_ = 0;
}

// Allocated counts from record 1, so the header is not included: 10 allocated and 3 free give 7.
// Deferred deletions still count as used until their Commit.
int32_t UsedRecords(const FileSet* set) {
  ClearStatus();
  return set->spaces[0].allocated - set->spaces[0].free_count;
}

}  // namespace qp::keyedfile
