/*
 * Generates a CRC.DAT file of numbered records, with or without a CRC.IX index, and checks such a
 * pair for consistency. Generation first draws a plan in memory, then either writes the bytes
 * directly or drives the keyedfile engine from that plan. Checking loads each record's link and
 * CRC into arrays, follows the free list, then compares the index tree and its free pages with
 * those arrays. The check steps share this state and depend on their order. Findings gather as
 * text in a report, and the check goes on as long as the files can be read.
 */
#include "crc_database.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "keyedfile/btree.h"
#include "keyedfile/engine_status.h"
#include "keyedfile/index_page.h"
#include "keyedfile/page_pool.h"
#include "keyedfile/record_file.h"
#include "keyedfile/tree_check.h"
#include "prunedup/prunedup.h"

namespace qp::crcdb {

namespace kf = keyedfile;

namespace {

// 30 bytes: a 4-byte free link, a 4-byte CRC and a 22-byte tag. The header takes a slot of the
// same size, so record n starts at byte n * 30.
constexpr int kLen = kCrcRecordLength;

// A plan of the database: which records are deleted and each record's CRC.
struct Plan {
  std::vector<int32_t> crc;   // index 0 unused
  std::vector<bool> deleted;  // index 0 unused
};

// Draws everything from one seeded generator, so the order of the draws is part of the result: an
// extra draw would change every record after it. Also fills the deleted, in-use and duplicate
// counts in r.
Plan MakePlan(const GenerateOptions& o, GenerateResult* r) {
  Plan plan;
  const size_t n = static_cast<size_t>(o.records);
  plan.crc.assign(n + 1, 0);
  plan.deleted.assign(n + 1, false);
  std::mt19937_64 rng(o.seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (size_t i = 1; i <= n; ++i) {
    plan.deleted[i] = unit(rng) < o.deleted;
    if (i > 1 && unit(rng) < o.duplicates) {
      // Picks one of records 1 to i - 1, so the source already has its CRC; it may itself be a
      // deleted record. Record 1 has no predecessor, and the i > 1 test keeps the modulo from
      // dividing by zero.
      plan.crc[i] = plan.crc[1 + rng() % (i - 1)];
    } else {
      plan.crc[i] = static_cast<int32_t>(static_cast<uint32_t>(rng()));
    }
  }
  std::vector<int32_t> seen;
  seen.reserve(n);
  for (size_t i = 1; i <= n; ++i) {
    if (plan.deleted[i]) {
      r->deleted += 1;
    } else {
      r->in_use += 1;
      seen.push_back(plan.crc[i]);
    }
  }
  std::sort(seen.begin(), seen.end());
  // Counts the in-use records beyond the first of each CRC: sorted CRCs 7, 7, 7, 9 give 4 - 2 = 2.
  r->duplicates = static_cast<int64_t>(seen.size()) -
                  static_cast<int64_t>(std::unique(seen.begin(), seen.end()) - seen.begin());
  return plan;
}

// Returns 0 or an errno value. A short write continues with the rest, and a write that takes
// nothing counts as a full disk, so the loop cannot spin.
int WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return w < 0 ? errno : ENOSPC;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

// CRC.DAT straight from the plan, as the engine would leave it after adding
// every record and deleting the planned ones in file order.
GenerateResult WriteDataOnly(const GenerateOptions& o, const Plan& plan, GenerateResult r) {
  const std::string path = o.dir + "/CRC.DAT";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    r.error = errno;
    r.message = "cannot create " + path + ": " + std::strerror(errno);
    return r;
  }
  std::vector<uint8_t> block;
  block.reserve(1 << 20);
  // -1 ends the free list, so it is also the head when nothing is deleted.
  int32_t head = -1;
  uint8_t rec[kLen];
  uint8_t header[kLen] = {};
  block.insert(block.end(), header, header + kLen);  // filled in at the end
  int err = 0;
  for (int64_t i = 1; i <= o.records && err == 0; ++i) {
    MakeCrcRecord(i, plan.crc[static_cast<size_t>(i)], rec);
    if (plan.deleted[static_cast<size_t>(i)]) {
      // Each deleted record links to the one deleted before it. With 2 and 5 deleted, record 2
      // holds -1, record 5 holds 2 and the head ends as 5. Records in use keep link 0.
      PutLe32(rec, head);
      head = static_cast<int32_t>(i);
    }
    block.insert(block.end(), rec, rec + kLen);
    if (block.size() >= (1u << 20)) {
      err = WriteAll(fd, block.data(), block.size());
      block.clear();
    }
  }
  if (err == 0) err = WriteAll(fd, block.data(), block.size());
  // The list head is known only after the last record, so the header is encoded here and written
  // over the zeros in slot 0. After a failed write this step is skipped and the placeholder stays.
  kf::EncodeSpaceHeader(
      {head, static_cast<int32_t>(r.deleted), static_cast<int32_t>(o.records), kLen, 1, 0}, header);
  if (err == 0 && ::pwrite(fd, header, kLen, 0) != kLen) err = errno ? errno : EIO;
  // A close can report a delayed write error, but it must not replace an earlier one.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    r.error = err;
    r.message = "cannot write " + path + ": " + std::strerror(err);
  }
  return r;
}

// Builds both files through the engine. All records are added before the first delete, so no freed
// number can be handed out again and the plan's indexes keep matching the record numbers.
GenerateResult WriteWithIndex(const GenerateOptions& o, const Plan& plan, GenerateResult r) {
  const std::string base = o.dir + "/CRC";
  const uint8_t key_table[] = {kCrcKeyLength, 0};
  kf::FileSet* set = nullptr;
  // Takes the engine's code before closing the set, because the close is another engine call that
  // could change LastError.
  auto fail = [&](const std::string& what) {
    r.error = kf::LastError;
    r.message = what + " failed with engine code " + std::to_string(kf::LastError);
    if (set) (void)kf::CloseFileSet(set);
    return r;
  };
  // The pool is shared by the engine, so one that already exists is reused.
  if (kf::PagePoolSize() == 0) {
    int32_t buffers = 0;
    if (kf::AllocatePagePool(0, &buffers) != 0) return fail("AllocatePagePool");
  }
  if (kf::CreateFileSet(set, base, kLen, 1, key_table) != 0) return fail("CreateFileSet");
  uint8_t rec[kLen];
  for (int64_t i = 1; i <= o.records; ++i) {
    MakeCrcRecord(i, plan.crc[static_cast<size_t>(i)], rec);
    int32_t n = 0;
    if (kf::AddRecord(set, n, rec) != 0) return fail("AddRecord");
  }
  // Uses the loop counter as the record number, which relies on the new set having numbered the
  // records 1, 2, 3 and so on as they were added.
  for (int64_t i = 1; i <= o.records; ++i) {
    const auto n = static_cast<int32_t>(i);
    if (plan.deleted[static_cast<size_t>(i)]) {
      if (kf::DeleteRecord(set, n) != 0) return fail("DeleteRecord");
      continue;
    }
    int code = kf::AddKey(set, 1, n, LongToKey(plan.crc[static_cast<size_t>(i)]));
    // A repeated CRC is expected here. If records 3 and 8 share one, 3 gets the key and 8 stays in
    // the data file without an entry, which the checker counts as a duplicate.
    if (code != 0 && code != kf::kKeyAlreadyPresent) return fail("AddKey");
  }
  if (kf::CloseFileSet(set) != 0) return fail("CloseFileSet");
  return r;
}

// Reads up to n bytes at offset; *got tells how many.
bool ReadAt(int fd, int64_t offset, void* buf, size_t n, size_t* got) {
  *got = 0;
  // Goes on after short reads. End of file still returns true with *got below n, so callers must
  // compare the two; false means a read error.
  while (*got < n) {
    ssize_t r = ::pread(fd, static_cast<uint8_t*>(buf) + *got, n - *got, offset + *got);
    if (r < 0) return false;
    if (r == 0) break;
    *got += static_cast<size_t>(r);
  }
  return true;
}

// Moves the descriptor's file position, which does not disturb ReadAt because pread takes its own
// offset.
int64_t SizeOf(int fd) {
  off_t end = ::lseek(fd, 0, SEEK_END);
  return end < 0 ? -1 : static_cast<int64_t>(end);
}

}  // namespace

// Writes one record in use: the cleared first four bytes are its free link, 0, followed by the CRC
// and the tag padded with blanks. out must have room for kLen bytes.
void MakeCrcRecord(int64_t n, int32_t crc, uint8_t* out) {
  std::memset(out, 0, kLen);
  PutLe32(out + 4, crc);
  // The rest as a filler program might leave it: a readable tag.
  std::string tag = "MSG" + std::to_string(n);
  tag.resize(22, ' ');
  std::memcpy(out + 8, tag.data(), 22);
}

GenerateResult GenerateCrcDatabase(const GenerateOptions& options) {
  GenerateResult r;
  // Record numbers are 32-bit in the files, and the check comes before the plan allocates memory
  // for that many records.
  if (options.records < 0 || options.records > INT32_MAX - 1) {
    r.error = EINVAL;
    r.message = "record count out of range";
    return r;
  }
  Plan plan = MakePlan(options, &r);
  // Without an index, any CRC.IX from an earlier run is removed, as it would describe other
  // records. The unlink result is ignored, so it does not matter if there was none.
  if (options.with_index) return WriteWithIndex(options, plan, r);
  ::unlink((options.dir + "/CRC.IX").c_str());
  return WriteDataOnly(options, plan, r);
}

namespace {

// The checker's steps, in order; each adds what it finds to the report.
class DatabaseCheck final {
 public:
  explicit DatabaseCheck(const CheckOptions& options) : options_(options) {}

  // ReadRecords sizes the arrays, and CheckRecordFreeList then fills is_free_, which InUse needs
  // for the index steps. The last step needs a sound tree: after a broken walk, entries that were
  // not reached would look like missing records.
  CheckReport Run() {
    if (!ReadRecords()) return report_;
    CheckRecordFreeList();
    if (!options_.check_index) return report_;
    if (!CheckIndexFile()) return report_;
    if (tree_ok_) CheckEveryRecordIndexed();
    return report_;
  }

 private:
  void Problem(std::string text) { report_.problems.push_back(std::move(text)); }
  // Valid after CheckRecordFreeList, for n from 1 to report_.records. A record with a link that is
  // not on the free list is neither free nor in use.
  bool InUse(int64_t n) const {
    const auto i = static_cast<size_t>(n);
    return !is_free_[i] && link_[i] == 0;
  }

  // CRC.DAT: its header against the file, then every record's free link and
  // CRC. False when there is nothing further to check.
  bool ReadRecords() {
    const std::string data_path = options_.dir + "/CRC.DAT";
    const int fd = ::open(data_path.c_str(), O_RDONLY);
    if (fd < 0) {
      Problem("CRC.DAT cannot be opened: " + std::string(std::strerror(errno)));
      return false;
    }
    const int64_t size = SizeOf(fd);
    uint8_t header_bytes[kf::kSpaceHeaderSize];
    size_t got = 0;
    // A failed SizeOf gives -1 and ends up here too.
    if (size < kf::kSpaceHeaderSize || !ReadAt(fd, 0, header_bytes, sizeof header_bytes, &got) ||
        got < sizeof header_bytes) {
      Problem("CRC.DAT is shorter than its 21-byte header");
      ::close(fd);
      return false;
    }
    CheckDataHeader(kf::DecodeSpaceHeader(header_bytes), size);
    ReadLinksAndCrcs(fd);
    ::close(fd);
    return true;
  }

  void CheckDataHeader(const kf::SpaceHeader& h, int64_t size) {
    header_ = h;
    if (h.flag != 0) Problem("CRC.DAT: update marker is 1 (not closed cleanly; headers are stale)");
    if (h.unit_length != kLen) {
      Problem("CRC.DAT: record length field is " + std::to_string(h.unit_length) +
              ", the database holds 30-byte records");
    }
    if (h.fifth != 1) Problem("CRC.DAT: key count field is " + std::to_string(h.fifth) + ", not 1");
    if (size % kLen != 0) {
      Problem("CRC.DAT: " + std::to_string(size % kLen) + " bytes of a partial record at the end");
    }
    // Slot 0 is the header, so 3030 bytes make 101 slots and 100 records. The max covers a file of
    // 21 to 29 bytes, which would otherwise give -1.
    report_.records = std::max<int64_t>(size / kLen - 1, 0);
    if (h.allocated != report_.records) {
      Problem("CRC.DAT: header counts " + std::to_string(h.allocated) +
              " records, the file holds " + std::to_string(report_.records));
    }
    // The header's count may be negative or larger than the file; the free list check gets this
    // bound so that its numbers stay inside link_.
    limit_ = std::min<int64_t>(report_.records, h.allocated < 0 ? 0 : h.allocated);
  }

  // Free link and CRC of every record, streamed in blocks of up to 32768
  // records, no larger than the file needs.
  void ReadLinksAndCrcs(int fd) {
    const int64_t records = report_.records;
    link_.assign(static_cast<size_t>(records) + 1, 0);
    crc_.assign(static_cast<size_t>(records) + 1, 0);
    std::vector<uint8_t> block(static_cast<size_t>(std::min<int64_t>(32768, records + 1)) * kLen);
    int64_t n = 1;
    while (n <= records) {
      size_t got = 0;
      if (!ReadAt(fd, n * kLen, block.data(), block.size(), &got)) {
        Problem("CRC.DAT cannot be read");
        break;
      }
      const size_t whole = got / kLen;
      // Without a whole record n would not advance, and the loop would read the same place
      // forever.
      if (whole == 0) break;
      for (size_t i = 0; i < whole && n <= records; ++i, ++n) {
        link_[static_cast<size_t>(n)] = GetLe32(block.data() + i * kLen);
        crc_[static_cast<size_t>(n)] = GetLe32(block.data() + i * kLen + 4);
      }
    }
  }

  // The record free list, and records with a free link that are not on it.
  void CheckRecordFreeList() {
    // Follows the links already in memory, so the file is not read again.
    const kf::FreeListCheck free_list = kf::CheckFreeList(
        [&](int32_t n, int32_t* out) {
          *out = link_[static_cast<size_t>(n)];
          return 0;
        },
        header_.free_head, header_.free_count, static_cast<int32_t>(limit_));
    if (!free_list.problem.empty()) Problem("CRC.DAT " + free_list.problem);
    is_free_.assign(static_cast<size_t>(report_.records) + 1, false);
    for (int32_t n : free_list.numbers) is_free_[static_cast<size_t>(n)] = true;
    report_.free = static_cast<int64_t>(free_list.numbers.size());
    int64_t stray = 0;
    for (int64_t n = 1; n <= report_.records; ++n) {
      if (is_free_[static_cast<size_t>(n)]) continue;
      if (link_[static_cast<size_t>(n)] != 0) {
        // One damaged link can cut off the rest of the list, so only the first stray is reported.
        // If 5 links to 2 and 5's link is lost, record 2 still holds -1 and is a stray.
        if (stray++ == 0) {
          Problem("CRC.DAT: record " + std::to_string(n) +
                  " has a free link but is not on the free list");
        }
        continue;
      }
      report_.in_use += 1;
    }
  }

  // CRC.IX: its header against the file, the tree with every entry against
  // the records, the page free list and that each page is used once. False
  // when the file cannot be read at all.
  bool CheckIndexFile() {
    const std::string index_path = options_.dir + "/CRC.IX";
    const int ix = ::open(index_path.c_str(), O_RDONLY);
    if (ix < 0) {
      Problem("CRC.IX cannot be opened: " + std::string(std::strerror(errno)));
      return false;
    }
    uint8_t header_bytes[kf::kSpaceHeaderSize];
    size_t got = 0;
    const int64_t ix_size = SizeOf(ix);
    if (ix_size < kf::kSpaceHeaderSize || !ReadAt(ix, 0, header_bytes, sizeof header_bytes, &got) ||
        got < sizeof header_bytes) {
      Problem("CRC.IX is shorter than its key header");
      ::close(ix);
      return false;
    }
    const kf::SpaceHeader k = kf::DecodeSpaceHeader(header_bytes);
    const int32_t pages = CheckIndexHeader(k, ix_size);
    const kf::TreeCheck tree = WalkTree(ix, k, pages);
    CheckPageFreeList(ix, k, pages, tree);
    ::close(ix);
    return true;
  }

  // The pages the file holds whole and its header counts.
  int32_t CheckIndexHeader(const kf::SpaceHeader& k, int64_t ix_size) {
    if (k.unit_length != page_size_) {
      Problem("CRC.IX: page size field is " + std::to_string(k.unit_length) + ", not 812");
    }
    if (k.flag != 0) {
      Problem("CRC.IX: the key allows duplicates (flag " + std::to_string(k.flag) + ")");
    }
    // Page 0 holds the header, so 8120 bytes at 812 a page make 9 pages.
    const int64_t rows = ix_size / page_size_ - 1;
    if (ix_size % page_size_ != 0 || rows != k.allocated) {
      Problem("CRC.IX: " + std::to_string(ix_size) + " bytes for " + std::to_string(k.allocated) +
              " pages (expected " + std::to_string((int64_t{k.allocated} + 1) * page_size_) + ")");
    }
    // Bounds both the tree walk and the page free list, so a header that counts too many pages
    // does not widen them past the file.
    return static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(rows, k.allocated)));
  }

  // The tree's rules and key order, and each entry against its record.
  kf::TreeCheck WalkTree(int ix, const kf::SpaceHeader& k, int32_t pages) {
    std::vector<uint8_t> page_bytes(static_cast<size_t>(page_size_));
    // Hands the tree check one decoded page at a time. A page cut off by the end of the file gets
    // a different code from a failed read.
    const kf::PageSource source = [&](int32_t n, kf::IndexPage* page) {
      size_t g = 0;
      if (!ReadAt(ix, int64_t{n} * page_size_, page_bytes.data(), page_bytes.size(), &g)) {
        return kf::kOtherDosError;
      }
      if (g < page_bytes.size()) return kf::kShortRead;
      return kf::DecodePage(page_bytes.data(), kCrcKeyLength, page);
    };
    indexed_.assign(static_cast<size_t>(report_.records) + 1, false);
    int64_t bad_entries = 0;
    auto visit = [&](std::string_view key, int32_t r) {
      report_.indexed += 1;
      std::string why;
      // The range test must come first, because the tests after it use r as an index into the
      // arrays.
      if (r < 1 || r > report_.records) {
        why = "points to record " + std::to_string(r) + " outside the data file";
      } else if (!InUse(r)) {
        why = "points to deleted record " + std::to_string(r);
      } else if (key != LongToKey(crc_[static_cast<size_t>(r)])) {
        why = "does not match the CRC of record " + std::to_string(r);
      } else {
        indexed_[static_cast<size_t>(r)] = true;
        indexed_crcs_.push_back(crc_[static_cast<size_t>(r)]);
        return;
      }
      // Names the first bad entry only. Bad entries do not clear tree_ok_, so the record check
      // still runs and may report the record that lost its entry.
      if (bad_entries++ == 0) Problem("CRC.IX: an index entry " + why);
    };
    kf::TreeCheck tree = kf::CheckTree(source, kCrcKeyLength, false, k.fifth, pages, visit);
    if (!tree.problem.empty()) Problem("CRC.IX tree: " + tree.problem);
    tree_ok_ = tree.problem.empty();
    report_.index_pages = tree.pages;
    report_.tree_depth = tree.depth;
    return tree;
  }

  // The page free list, and every page either in the tree or free, once.
  void CheckPageFreeList(int ix, const kf::SpaceHeader& k, int32_t pages,
                         const kf::TreeCheck& tree) {
    const kf::FreeListCheck free_pages = kf::CheckFreeList(
        [&](int32_t n, int32_t* out) {
          // A free page keeps its link in its first four bytes, as a deleted record does.
          uint8_t b[4];
          size_t g = 0;
          if (!ReadAt(ix, int64_t{n} * page_size_, b, 4, &g) || g < 4) return kf::kShortRead;
          *out = GetLe32(b);
          return 0;
        },
        k.free_head, k.free_count, pages);
    if (!free_pages.problem.empty()) Problem("CRC.IX page " + free_pages.problem);
    // Accounting needs both page lists complete; otherwise one broken link would also show up as
    // unaccounted pages.
    if (tree.problem.empty() && free_pages.problem.empty()) {
      const std::string acct =
          kf::CheckPageAccounting(tree.page_numbers, free_pages.numbers, pages);
      if (!acct.empty()) Problem("CRC.IX: " + acct);
    }
  }

  // Every record in use is indexed, unless an earlier record's CRC is.
  void CheckEveryRecordIndexed() {
    // binary_search needs sorted CRCs, and the walk collected them in key order, which need not be
    // their order as signed numbers.
    std::sort(indexed_crcs_.begin(), indexed_crcs_.end());
    int64_t missing = 0;
    for (int64_t n = 1; n <= report_.records; ++n) {
      if (!InUse(n) || indexed_[static_cast<size_t>(n)]) continue;
      // Looks for the CRC, whichever record its entry points to. With 3 indexed and 8 sharing its
      // CRC, 8 is a duplicate; with no such entry it is missing.
      if (std::binary_search(indexed_crcs_.begin(), indexed_crcs_.end(),
                             crc_[static_cast<size_t>(n)])) {
        report_.duplicate_crcs += 1;
      } else if (missing++ == 0) {
        Problem("CRC.IX: record " + std::to_string(n) + " is in use but its CRC is not indexed");
      }
    }
  }

  // Computed from the key length and used for every page offset, even when the header's page size
  // field disagrees.
  const int32_t page_size_ = kf::PageSize(kCrcKeyLength);
  // A reference, so the caller's options must outlive the checker.
  const CheckOptions& options_;
  CheckReport report_;
  kf::SpaceHeader header_{};   // CRC.DAT's
  int64_t limit_ = 0;          // records both the file and its header hold
  std::vector<int32_t> link_;  // per record (index 0 unused): its free link
  std::vector<int32_t> crc_;   // per record: its CRC
  std::vector<bool> is_free_;  // per record: on the free list
  std::vector<bool> indexed_;  // per record: an index entry points to it
  // CRCs of the entries that matched their records; bad entries add nothing.
  std::vector<int32_t> indexed_crcs_;
  bool tree_ok_ = false;
};

}  // namespace

// Each call needs a new checker, since the report's counts and problems only accumulate.
CheckReport CheckCrcDatabase(const CheckOptions& options) { return DatabaseCheck(options).Run(); }

}  // namespace qp::crcdb
