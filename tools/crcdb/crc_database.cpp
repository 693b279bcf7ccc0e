/*
 * Generates and checks CRC databases. Generation first draws a plan in memory, then either writes
 * CRC.DAT directly or has the keyed file engine build both files from the same plan. Checking
 * loads each record's free link and CRC into memory, walks the free list, and then holds the index
 * tree against those arrays. Both halves rest on one record layout: a link that is 0 while the
 * record is in use, followed by the CRC.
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

constexpr int kLen = kCrcRecordLength;

// A plan of the database: which records are deleted and each record's CRC.
struct Plan {
  std::vector<int32_t> crc;   // index 0 unused
  std::vector<bool> deleted;  // index 0 unused
};

// Draws everything from one generator seeded by the options, so the order of the draws is part of
// the result: adding or moving one changes the databases that existing seeds give. Also fills the
// counts in r, which the writers pass on.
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
      // The index runs from 1 to i - 1, so record 5 copies one of records 1 to 4. The source may
      // itself be deleted, which is why duplicates are counted separately below.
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
  // Counts in-use records beyond the first of each CRC: sorted 7, 7, 9 gives 3 - 2 = 1. Chance
  // repeats among the random CRCs count too.
  r->duplicates = static_cast<int64_t>(seen.size()) -
                  static_cast<int64_t>(std::unique(seen.begin(), seen.end()) - seen.begin());
  return plan;
}

// Returns 0 or an errno value. A short write continues with the rest, and a write of no bytes is
// reported as a full disk so that the loop cannot spin.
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
  // -1 ends the free list. With records 2 and 5 deleted, record 2 gets link -1, record 5 gets link
  // 2, and the head ends as 5.
  int32_t head = -1;
  uint8_t rec[kLen];
  uint8_t header[kLen] = {};
  block.insert(block.end(), header, header + kLen);  // filled in at the end
  int err = 0;
  for (int64_t i = 1; i <= o.records && err == 0; ++i) {
    MakeCrcRecord(i, plan.crc[static_cast<size_t>(i)], rec);
    if (plan.deleted[static_cast<size_t>(i)]) {
      PutLe32(rec, head);
      head = static_cast<int32_t>(i);
    }
    block.insert(block.end(), rec, rec + kLen);
    // Records are never split between blocks, so a block can pass the limit slightly: 34953
    // records make 1048590 bytes.
    if (block.size() >= (1u << 20)) {
      err = WriteAll(fd, block.data(), block.size());
      block.clear();
    }
  }
  if (err == 0) err = WriteAll(fd, block.data(), block.size());
  // The head is known only after the last record, so the header goes over the zeros reserved at
  // offset 0. The final 0 is the update marker that CheckCrcDatabase expects of a cleanly closed
  // file.
  kf::EncodeSpaceHeader(
      {head, static_cast<int32_t>(r.deleted), static_cast<int32_t>(o.records), kLen, 1, 0}, header);
  if (err == 0 && ::pwrite(fd, header, kLen, 0) != kLen) err = errno ? errno : EIO;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    r.error = err;
    r.message = "cannot write " + path + ": " + std::strerror(err);
  }
  return r;
}

GenerateResult WriteWithIndex(const GenerateOptions& o, const Plan& plan, GenerateResult r) {
  const std::string base = o.dir + "/CRC";
  const uint8_t key_table[] = {kCrcKeyLength, 0};
  kf::FileSet* set = nullptr;
  // Saves the engine code before closing the set, since the close is an engine call too and could
  // replace it. Before CreateFileSet, set is null and there is nothing to close.
  auto fail = [&](const std::string& what) {
    r.error = kf::LastError;
    r.message = what + " failed with engine code " + std::to_string(kf::LastError);
    if (set) (void)kf::CloseFileSet(set);
    return r;
  };
  // The pool belongs to the engine, not to this file set, so one that is already allocated is used
  // as it is.
  if (kf::PagePoolSize() == 0) {
    int32_t buffers = 0;
    if (kf::AllocatePagePool(0, &buffers) != 0) return fail("AllocatePagePool");
  }
  if (kf::CreateFileSet(set, base, kLen, 1, key_table) != 0) return fail("CreateFileSet");
  uint8_t rec[kLen];
  // All adds come before the first delete, while no record is free. The next loop depends on this,
  // as it takes the record of add i to have number i and does not look at the n returned here.
  for (int64_t i = 1; i <= o.records; ++i) {
    MakeCrcRecord(i, plan.crc[static_cast<size_t>(i)], rec);
    int32_t n = 0;
    if (kf::AddRecord(set, n, rec) != 0) return fail("AddRecord");
  }
  for (int64_t i = 1; i <= o.records; ++i) {
    const auto n = static_cast<int32_t>(i);
    if (plan.deleted[static_cast<size_t>(i)]) {
      if (kf::DeleteRecord(set, n) != 0) return fail("DeleteRecord");
      continue;
    }
    int code = kf::AddKey(set, 1, n, LongToKey(plan.crc[static_cast<size_t>(i)]));
    // A repeated CRC is no error: the first in-use record keeps the key and later ones stay out of
    // the index. CheckCrcDatabase counts those as duplicate_crcs.
    if (code != 0 && code != kf::kKeyAlreadyPresent) return fail("AddKey");
  }
  if (kf::CloseFileSet(set) != 0) return fail("CloseFileSet");
  return r;
}

// Reads up to n bytes at offset; *got tells how many.
bool ReadAt(int fd, int64_t offset, void* buf, size_t n, size_t* got) {
  *got = 0;
  while (*got < n) {
    ssize_t r = ::pread(fd, static_cast<uint8_t*>(buf) + *got, n - *got, offset + *got);
    if (r < 0) return false;
    // End of file still counts as success, so callers must compare *got with the size they asked
    // for.
    if (r == 0) break;
    *got += static_cast<size_t>(r);
  }
  return true;
}

// Leaves the file position at the end, which does not matter here because the reads go through
// pread. A failure gives -1, which callers catch with their minimum size test.
int64_t SizeOf(int fd) {
  off_t end = ::lseek(fd, 0, SEEK_END);
  return end < 0 ? -1 : static_cast<int64_t>(end);
}

}  // namespace

// out must have room for 30 bytes: link 0 in bytes 0 to 3, the CRC in 4 to 7, and the tag in 8 to
// 29. Record 7 gets "MSG7" padded with spaces to 22 characters.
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
  // Record numbers are 32-bit in the files and in the engine calls. Zero records is valid and
  // leaves just the header.
  if (options.records < 0 || options.records > INT32_MAX - 1) {
    r.error = EINVAL;
    r.message = "record count out of range";
    return r;
  }
  Plan plan = MakePlan(options, &r);
  // Without an index, a CRC.IX from an earlier run is removed first, as it would not describe the
  // new records. The result of unlink is ignored because the file may well not exist.
  if (options.with_index) return WriteWithIndex(options, plan, r);
  ::unlink((options.dir + "/CRC.IX").c_str());
  return WriteDataOnly(options, plan, r);
}

// Collects problems and goes on where it can, so one run may report several. It returns early when
// a file cannot be opened or its header is incomplete, since nothing after that could be
// interpreted.
CheckReport CheckCrcDatabase(const CheckOptions& options) {
  CheckReport rep;
  auto problem = [&](std::string text) { rep.problems.push_back(std::move(text)); };

  const std::string data_path = options.dir + "/CRC.DAT";
  int fd = ::open(data_path.c_str(), O_RDONLY);
  if (fd < 0) {
    problem("CRC.DAT cannot be opened: " + std::string(std::strerror(errno)));
    return rep;
  }
  const int64_t size = SizeOf(fd);
  uint8_t header_bytes[kf::kSpaceHeaderSize];
  size_t got = 0;
  if (size < kf::kSpaceHeaderSize || !ReadAt(fd, 0, header_bytes, sizeof header_bytes, &got) ||
      got < sizeof header_bytes) {
    problem("CRC.DAT is shorter than its 21-byte header");
    ::close(fd);
    return rep;
  }
  const kf::SpaceHeader h = kf::DecodeSpaceHeader(header_bytes);
  if (h.flag != 0) problem("CRC.DAT: update marker is 1 (not closed cleanly; headers are stale)");
  if (h.unit_length != kLen) {
    problem("CRC.DAT: record length field is " + std::to_string(h.unit_length) +
            ", the database holds 30-byte records");
  }
  if (h.fifth != 1) problem("CRC.DAT: key count field is " + std::to_string(h.fifth) + ", not 1");
  if (size % kLen != 0) {
    problem("CRC.DAT: " + std::to_string(size % kLen) + " bytes of a partial record at the end");
  }
  // The header takes the place of record 0: 3030 bytes are 101 units, so 100 records. A file of 21
  // to 29 bytes would give -1, hence the clamp.
  rep.records = size / kLen - 1;
  if (rep.records < 0) rep.records = 0;
  if (h.allocated != rep.records) {
    problem("CRC.DAT: header counts " + std::to_string(h.allocated) + " records, the file holds " +
            std::to_string(rep.records));
  }
  // The bound for the free list walk. It takes the smaller count, because link has slots only for
  // records in the file: a header count of 120 with 100 records gives 100.
  const int64_t limit = std::min<int64_t>(rep.records, h.allocated < 0 ? 0 : h.allocated);

  // Free link and CRC of every record, streamed.
  std::vector<int32_t> link(static_cast<size_t>(rep.records) + 1, 0);
  std::vector<int32_t> crc(static_cast<size_t>(rep.records) + 1, 0);
  {
    // Blocks of up to 32768 records, no larger than the file needs.
    std::vector<uint8_t> block(static_cast<size_t>(std::min<int64_t>(32768, rep.records + 1)) * kLen);
    int64_t n = 1;
    // Record n starts at n * kLen. With 40000 records the first pass reads 32768 and the second
    // the remaining 7232. Less than one whole record ends the loop.
    while (n <= rep.records) {
      if (!ReadAt(fd, n * kLen, block.data(), block.size(), &got)) {
        problem("CRC.DAT cannot be read");
        break;
      }
      size_t whole = got / kLen;
      if (whole == 0) break;
      for (size_t i = 0; i < whole && n <= rep.records; ++i, ++n) {
        link[static_cast<size_t>(n)] = GetLe32(block.data() + i * kLen);
        crc[static_cast<size_t>(n)] = GetLe32(block.data() + i * kLen + 4);
      }
    }
  }
  ::close(fd);

  kf::FreeListCheck free_list = kf::CheckFreeList(
      [&](int32_t n, int32_t* out) {
        *out = link[static_cast<size_t>(n)];
        return 0;
      },
      h.free_head, h.free_count, static_cast<int32_t>(limit));
  if (!free_list.problem.empty()) problem("CRC.DAT " + free_list.problem);
  std::vector<bool> is_free(static_cast<size_t>(rep.records) + 1, false);
  for (int32_t n : free_list.numbers) is_free[static_cast<size_t>(n)] = true;
  rep.free = static_cast<int64_t>(free_list.numbers.size());
  int64_t stray = 0;
  for (int64_t n = 1; n <= rep.records; ++n) {
    if (is_free[static_cast<size_t>(n)]) continue;
    // In-use records have link 0, while even the last record of the free list has -1. A stray is
    // counted neither as in use nor as free, and only the first is reported.
    if (link[static_cast<size_t>(n)] != 0) {
      if (stray++ == 0) {
        problem("CRC.DAT: record " + std::to_string(n) +
                " has a free link but is not on the free list");
      }
      continue;
    }
    rep.in_use += 1;
  }

  if (!options.check_index) return rep;

  const std::string index_path = options.dir + "/CRC.IX";
  int ix = ::open(index_path.c_str(), O_RDONLY);
  if (ix < 0) {
    problem("CRC.IX cannot be opened: " + std::string(std::strerror(errno)));
    return rep;
  }
  const int32_t page_size = kf::PageSize(kCrcKeyLength);
  const int64_t ix_size = SizeOf(ix);
  if (ix_size < kf::kSpaceHeaderSize || !ReadAt(ix, 0, header_bytes, sizeof header_bytes, &got) ||
      got < sizeof header_bytes) {
    problem("CRC.IX is shorter than its key header");
    ::close(ix);
    return rep;
  }
  // Same header layout as CRC.DAT with other meanings: flag tells here whether the key allows
  // duplicates, and fifth is handed to CheckTree instead of being a key count.
  const kf::SpaceHeader k = kf::DecodeSpaceHeader(header_bytes);
  if (k.unit_length != page_size) {
    problem("CRC.IX: page size field is " + std::to_string(k.unit_length) + ", not 812");
  }
  if (k.flag != 0)
    problem("CRC.IX: the key allows duplicates (flag " + std::to_string(k.flag) + ")");
  // Page 0 holds the key header, so with 812-byte pages a file of 8120 bytes has 9 pages.
  const int64_t rows = ix_size / page_size - 1;
  if (ix_size % page_size != 0 || rows != k.allocated) {
    problem("CRC.IX: " + std::to_string(ix_size) + " bytes for " + std::to_string(k.allocated) +
            " pages (expected " + std::to_string((int64_t{k.allocated} + 1) * page_size) + ")");
  }
  const int32_t pages =
      static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(rows, k.allocated)));
  std::vector<uint8_t> page_bytes(static_cast<size_t>(page_size));
  // Reads through ix into one shared buffer that the next call overwrites, so ix has to stay open
  // until the tree and free page walks are done.
  kf::PageSource source = [&](int32_t n, kf::IndexPage* page) {
    size_t g = 0;
    if (!ReadAt(ix, int64_t{n} * page_size, page_bytes.data(), page_bytes.size(), &g)) {
      return kf::kOtherDosError;
    }
    if (g < page_bytes.size()) return kf::kShortRead;
    return kf::DecodePage(page_bytes.data(), kCrcKeyLength, page);
  };
  std::vector<bool> indexed(static_cast<size_t>(rep.records) + 1, false);
  std::vector<int32_t> indexed_crcs;
  int64_t bad_entries = 0;
  // Compares one index entry with the record arrays. The range test must come first, because the
  // later tests use r as an index. Bad entries count in rep.indexed as well, but only the first is
  // described.
  auto visit = [&](std::string_view key, int32_t r) {
    rep.indexed += 1;
    std::string why;
    if (r < 1 || r > rep.records) {
      why = "points to record " + std::to_string(r) + " outside the data file";
    } else if (is_free[static_cast<size_t>(r)] || link[static_cast<size_t>(r)] != 0) {
      why = "points to deleted record " + std::to_string(r);
    } else if (key != LongToKey(crc[static_cast<size_t>(r)])) {
      why = "does not match the CRC of record " + std::to_string(r);
    } else {
      indexed[static_cast<size_t>(r)] = true;
      indexed_crcs.push_back(crc[static_cast<size_t>(r)]);
      return;
    }
    if (bad_entries++ == 0) problem("CRC.IX: an index entry " + why);
  };
  kf::TreeCheck tree = kf::CheckTree(source, kCrcKeyLength, false, k.fifth, pages, visit);
  if (!tree.problem.empty()) problem("CRC.IX tree: " + tree.problem);
  rep.index_pages = tree.pages;
  rep.tree_depth = tree.depth;
  kf::FreeListCheck free_pages = kf::CheckFreeList(
      [&](int32_t n, int32_t* out) {
        uint8_t b[4];
        size_t g = 0;
        // The link is in the first four bytes of a free page, so the rest is neither read nor
        // decoded.
        if (!ReadAt(ix, int64_t{n} * page_size, b, 4, &g) || g < 4) return kf::kShortRead;
        *out = GetLe32(b);
        return 0;
      },
      k.free_head, k.free_count, pages);
  if (!free_pages.problem.empty()) problem("CRC.IX page " + free_pages.problem);
  // Accounting needs the full page lists of both walks; after a failed walk it would only report
  // consequences of that failure.
  if (tree.problem.empty() && free_pages.problem.empty()) {
    std::string acct = kf::CheckPageAccounting(tree.page_numbers, free_pages.numbers, pages);
    if (!acct.empty()) problem("CRC.IX: " + acct);
  }
  ::close(ix);

  // A damaged tree may have left entries unvisited, and their records would wrongly show up as
  // missing.
  if (tree.problem.empty()) {
    std::sort(indexed_crcs.begin(), indexed_crcs.end());
    int64_t missing = 0;
    for (int64_t n = 1; n <= rep.records; ++n) {
      const size_t i = static_cast<size_t>(n);
      if (is_free[i] || link[i] != 0 || indexed[i]) continue;
      // If records 1 and 4 both have CRC 7 and the index points to record 1, record 4 is counted
      // as a duplicate. A CRC that no valid entry holds is a real gap.
      if (std::binary_search(indexed_crcs.begin(), indexed_crcs.end(), crc[i])) {
        rep.duplicate_crcs += 1;
      } else if (missing++ == 0) {
        problem("CRC.IX: record " + std::to_string(n) + " is in use but its CRC is not indexed");
      }
    }
  }
  return rep;
}

}  // namespace qp::crcdb
