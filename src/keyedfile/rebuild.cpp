#include "keyedfile/rebuild.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include "keyedfile/btree.h"
#include "keyedfile/engine_status.h"
#include "keyedfile/file_primitives.h"
#include "keyedfile/page_pool.h"
#include "keyedfile/record_file.h"
#include "platform/dosfs.h"
#include "platform/runtime.h"

namespace qp::keyedfile {

namespace {

// The saved data file is read in blocks of about this size.
constexpr size_t kReadBlockBytes = 256 * 1024;

std::string Cut30(std::string key) {
  if (key.size() > 30) key.resize(30);
  return key;
}

// The duplicate report, opened at the first rejected record. Entries are
// gathered and written a block at a time: a database with many duplicates
// would otherwise cost a write per rejected record.
class Report final {
 public:
  explicit Report(std::string path) : path_(std::move(path)) {}
  // 0 or the DOS error of creating or writing the file.
  int Add(const std::string& key, int key_number, const uint8_t* record, size_t length) {
    if (!file_.is_open()) {
      auto r = dosfs::File::Create(path_);
      if (!r.ok()) return r.error();
      file_ = std::move(r.value());
    }
    pending_ += "Key " + key + "\r\nwith number " + std::to_string(key_number) +
                " is duplicate!\r\nData dump\r\n";
    pending_.append(reinterpret_cast<const char*>(record), length);
    return pending_.size() >= kBlockBytes ? Flush() : 0;
  }
  // Writes what is gathered (0 or the DOS error of that write, as a write
  // from Add would give) and closes. The report is a by-product: a failed
  // close does not fail the rebuild.
  int Close() {
    if (!file_.is_open()) return 0;
    const int flushed = Flush();
    (void)file_.Close();
    return flushed;
  }

 private:
  static constexpr size_t kBlockBytes = 64 * 1024;
  int Flush() {
    const int rc = pending_.empty() ? 0 : file_.Write(pending_);
    pending_.clear();
    return rc;
  }
  std::string path_;
  dosfs::File file_;
  std::string pending_;
};

// Reads n bytes at `offset` of a host descriptor; false when the file ends
// first or a read fails.
bool ReadFully(int fd, uint8_t* buffer, size_t n, int64_t offset) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r =
        ::pread(fd, buffer + got, n - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// The rebuild proper; with `built`, key 1's tree is adopted from it. When the
// records prove not to be those the tree was built from, *built_differs is
// set and the caller rebuilds again without it.
int Rebuild(std::string_view base_name, int32_t record_length, int key_count,
            std::span<const uint8_t> key_table, const KeyFunction& key_of, KeyPrebuild* built,
            bool* built_differs);

}  // namespace

uint64_t KeyPrebuild::AddToHash(uint64_t hash, std::string_view key) {
  // FNV-1a over the key's length and bytes.
  constexpr uint64_t kPrime = 1099511628211ull;
  hash = (hash ^ key.size()) * kPrime;
  for (char c : key) hash = (hash ^ static_cast<uint8_t>(c)) * kPrime;
  return hash;
}

KeyPrebuild::KeyPrebuild(dosfs::File source, int64_t offset, int64_t count, int32_t record_length,
                         int key_count, std::span<const uint8_t> key_table, KeyFunction key_of)
    : source_(std::move(source)),
      offset_(offset),
      count_(count),
      record_length_(record_length),
      key_of_(std::move(key_of)) {
  int code = 0;
  tree_.set = CreateDetachedSet(key_count, key_table, &code);
  if (tree_.set == nullptr || record_length_ <= 0 || count_ < 0 || !source_.is_open()) return;
  // Never moved while the rebuild reads it: room for every record.
  tree_.rejected.reserve(static_cast<size_t>(count_));
  // The thread takes no signal: an interrupt or a hang-up reaches the
  // program's own thread, which ends the run (and this thread) in order.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  g_pool_owner.Lend();  // until Finish has joined the thread
  thread_ = std::thread([this] { Run(); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

KeyPrebuild::~KeyPrebuild() { Discard(); }

void KeyPrebuild::Stop() { stop_.store(true, std::memory_order_relaxed); }

void KeyPrebuild::Discard() {
  Stop();
  (void)Finish();
  // (When the program is ending the pool may be gone already: nothing then.)
  if (tree_.set != nullptr) DropSetPages(tree_.set.get());
  tree_.set.reset();
}

KeyPrebuild::Tree& KeyPrebuild::Finish() {
  if (thread_.joinable()) {
    thread_.join();
    g_pool_owner.Reclaim();
  }
  if (source_.is_open()) (void)source_.Close();  // only read
  return tree_;
}

bool KeyPrebuild::WaitFor(int32_t number, size_t* rejected) {
  for (;;) {
    const int64_t progress = progress_.load(std::memory_order_acquire);
    if ((progress & ~kEnded) >= number) {
      *rejected = rejected_published_.load(std::memory_order_relaxed);
      return true;
    }
    if ((progress & kEnded) != 0) return false;
    progress_.wait(progress, std::memory_order_acquire);
  }
}

void KeyPrebuild::Publish(int64_t keyed, bool ended) {
  rejected_published_.store(tree_.rejected.size(), std::memory_order_relaxed);
  progress_.store(keyed | (ended ? kEnded : 0), std::memory_order_release);
  progress_.notify_all();
}

void KeyPrebuild::Run() {
  const PoolBorrow pool;  // lent by the constructor
  FileSet* set = tree_.set.get();
  const size_t length = static_cast<size_t>(record_length_);
  const int64_t per_block = std::max<int64_t>(1, static_cast<int64_t>(kReadBlockBytes / length));
  std::vector<uint8_t> block(static_cast<size_t>(std::clamp<int64_t>(count_, 1, per_block)) *
                             length);
  int32_t number = 0;
  uint64_t hash = kHashStart;
  bool failed = false;
  for (int64_t done = 0; done < count_ && !failed;) {
    const int64_t n = std::min(per_block, count_ - done);
    if (stop_.load(std::memory_order_relaxed) ||
        !ReadFully(source_.native_handle(), block.data(), static_cast<size_t>(n) * length,
                   offset_ + done * record_length_)) {
      break;
    }
    for (int64_t i = 0; i < n; ++i) {
      const uint8_t* r = block.data() + static_cast<size_t>(i) * length;
      if (GetLe32(r) != 0) continue;
      ++number;
      const std::string key = Cut30(key_of_(r, 1));
      hash = AddToHash(hash, key);
      const int code = AddKey(set, 1, number, key);
      if (code == kKeyAlreadyPresent) {
        tree_.rejected.push_back(number);
      } else if (code != 0) {
        failed = true;  // the pool could not hold the tree
        --number;
        break;
      }
    }
    done += n;
    if (done == count_ && !failed) {
      tree_.keyed = number;
      tree_.key_hash = hash;
      tree_.complete = true;
    }
    Publish(number, false);
  }
  Publish(number, true);
}

int RebuildIndex(std::string_view base_name, int32_t record_length, int key_count,
                 std::span<const uint8_t> key_table, const KeyFunction& key_of,
                 KeyPrebuild* prebuild) {
  KeyPrebuild* built =
      prebuild != nullptr && prebuild->started() && key_count >= 1 ? prebuild : nullptr;
  if (prebuild != nullptr && built == nullptr) prebuild->Discard();
  bool built_differs = false;
  int code = Rebuild(base_name, record_length, key_count, key_table, key_of, built, &built_differs);
  // The thread has ended or is told to now; the tree goes unless it was
  // adopted.
  if (prebuild != nullptr) prebuild->Discard();
  if (!built_differs) return code;
  // Not built from the records the saved copy holds, or not whole: the
  // rebuild starts over from the saved copy, which it has not changed.
  code = Rebuild(base_name, record_length, key_count, key_table, key_of, nullptr, &built_differs);
  return code;
}

namespace {

// What the steps of one rebuild share.
struct RebuildJob {
  RebuildJob(std::string_view base, int32_t record_length, int keys, std::span<const uint8_t> table,
             const KeyFunction& key_function)
      : base_name(base),
        length(static_cast<size_t>(record_length)),
        key_count(keys),
        key_table(table),
        key_of(key_function),
        saved_path(ForceExtension(base, "SAV")),
        report(ForceExtension(base, "MSG")) {}

  std::string_view base_name;
  size_t length;
  int key_count;
  std::span<const uint8_t> key_table;
  const KeyFunction& key_of;
  std::string saved_path;
  FileSet* set = nullptr;  // the new set, open from OpenSets on
  EngineFile saved;
  Report report;
  std::unique_ptr<uint8_t[]> record;  // one record, for the later keys' passes
  DeferredDeletes rejected{nullptr};
};

// The data file set aside as the saved copy. A saved copy left by an
// interrupted rebuild holds the records: a rename would fail on it (the
// host's rename would replace it), so it is used.
int SetAsideDataFile(const RebuildJob& job) {
  if (FileExists(job.saved_path)) return 0;
  if (RenameFile(ForceExtension(job.base_name, "DAT"), job.saved_path) != 0 ||
      !FileExists(job.saved_path)) {
    return kRebuildNoDataFile;
  }
  return 0;
}

// Creates the new set and opens the saved copy. On failure the set may be
// open already: the caller ends the job with AbandonJob.
int OpenSets(RebuildJob& job) {
  int code = CreateFileSet(job.set, job.base_name, static_cast<int32_t>(job.length), job.key_count,
                           job.key_table);
  if (code != 0) return code;
  job.rejected = DeferredDeletes(job.set);
  job.record.reset(new (std::nothrow) uint8_t[job.length]);
  if (!job.record) return kRebuildNoMemory;
  code = job.saved.Open(job.saved_path);
  if (code != 0) return code;
  // The old header record is read (and skipped) first, as a check that the
  // saved copy can be read at all.
  return job.saved.ReadAt(0, job.record.get(), job.length);
}

// Copies every record in use from the saved copy in file order (a trailing
// partial record ends the copy), calling key_first(number, record) for each
// with the number it was given. A record rejected for the first key is
// deleted only after the copy, so that no later record takes its place:
// record numbers, the free list and the order of every write stay those of a
// copy made first and keyed after. Its free link is written at once, while
// the record is still in the data file's window.
template <typename KeyFirst>
int CopyRecords(RebuildJob& job, KeyFirst key_first) {
  const size_t length = job.length;
  // No larger than the saved file needs: a small database takes little memory.
  auto saved_bytes = dosfs::FileSize(job.saved_path);
  const int64_t saved_records =
      saved_bytes.ok() ? saved_bytes.value() / static_cast<int64_t>(length) : 0;
  const size_t per_block = static_cast<size_t>(std::clamp<int64_t>(
      saved_records, 1, static_cast<int64_t>(std::max<size_t>(1, kReadBlockBytes / length))));
  std::vector<uint8_t> block(per_block * length);
  int64_t offset = static_cast<int64_t>(length);
  int64_t started = 0;  // bytes of the new data file on their way to the disk
  for (;;) {
    CheckInterrupt();  // a signal ends the rebuild here; the saved copy stays
    size_t got = 0;
    int code = job.saved.ReadSomeAt(offset, block.data(), block.size(), &got);
    if (code != 0) return code;
    const size_t whole = got / length;
    for (size_t i = 0; i < whole; ++i) {
      const uint8_t* r = block.data() + i * length;
      if (GetLe32(r) != 0) continue;
      int32_t n = 0;
      code = AddRecord(job.set, n, r);
      if (code != 0) return code;
      if (job.key_count < 1) continue;
      code = key_first(n, r);
      if (code != 0) return code;
    }
    // The block's records go to the disk while the copy goes on: the sync
    // at the close then has little left to wait for.
    const int64_t copied =
        (int64_t{job.set->spaces[0].allocated} + 1) * static_cast<int64_t>(length);
    if (copied > started) {
      code = job.set->data_file.StartWriteBack(started, copied - started);
      if (code != 0) return code;
      started = copied;
    }
    if (got < block.size()) return 0;
    offset += static_cast<int64_t>(got);
  }
}

// A duplicate of key `key_number`: reported, and its record deferred for
// deletion.
int RejectDuplicate(RebuildJob& job, const std::string& key, int key_number, int32_t n,
                    const uint8_t* r) {
  if (int err = job.report.Add(key, key_number, r, job.length); err != 0) return err;
  (void)job.rejected.Defer(n);
  return 0;
}

// The copy, keying each record into the first key's tree as it goes.
int CopyAndKey(RebuildJob& job) QP_REQUIRES(g_pool_owner) {
  return CopyRecords(job, [&job](int32_t n, const uint8_t* r) {
    const std::string key = Cut30(job.key_of(r, 1));
    const int code = AddKey(job.set, 1, n, key);
    if (code == kKeyAlreadyPresent) return RejectDuplicate(job, key, 1, n, r);
    return code;
  });
}

// How far the copy has followed the prebuilt tree.
struct PrebuildTrack {
  uint64_t hash = KeyPrebuild::kHashStart;  // of the keys copied so far
  int32_t known = 0;                        // records the tree is known to have keyed
  size_t rejected_known = 0;                // of its rejected records, those published
  size_t rejected_next = 0;                 // of those, the ones met in the copy
  bool differs = false;                     // the tree ended before a record was copied
};

// Stops the prebuild (when it has not been finished) and joins it on every
// way out of the scope that follows it, an interrupt's included: the pool is
// the program thread's again only after that.
class PrebuildJoiner final {
 public:
  explicit PrebuildJoiner(KeyPrebuild& prebuild) : prebuild_(prebuild) {}
  ~PrebuildJoiner() {
    if (!finished_) prebuild_.Stop();
    (void)prebuild_.Finish();
  }
  // Waits for the thread to end by itself.
  KeyPrebuild::Tree& Finish() {
    finished_ = true;
    return prebuild_.Finish();
  }
  PrebuildJoiner(const PrebuildJoiner&) = delete;
  PrebuildJoiner& operator=(const PrebuildJoiner&) = delete;

 private:
  KeyPrebuild& prebuild_;
  bool finished_ = false;
};

// The copy while the prebuild thread builds the first key's tree, which
// owns the pool meanwhile: nothing here may use it. The records the tree
// turned away are reported and deleted as they come, as AddKey's answer
// would have them.
int CopyBesidePrebuild(RebuildJob& job, KeyPrebuild& built, PrebuildTrack* track) {
  return CopyRecords(job, [&](int32_t n, const uint8_t* r) {
    const std::string key = Cut30(job.key_of(r, 1));
    track->hash = KeyPrebuild::AddToHash(track->hash, key);
    if (n > track->known && !built.WaitFor(n, &track->rejected_known)) {
      track->differs = true;
      return kRebuildNoDataFile;  // the caller starts over
    }
    track->known = n;
    if (track->rejected_next < track->rejected_known &&
        built.rejected()[track->rejected_next] == n) {
      track->rejected_next += 1;
      return RejectDuplicate(job, key, 1, n, r);
    }
    return 0;
  });
}

// The sets opened and the copy made beside the prebuild, then the thread's
// tree taken as key 1's when it was built from exactly the records copied;
// *differs when not.
int CopyWithPrebuild(RebuildJob& job, KeyPrebuild& built, bool* differs) {
  PrebuildTrack track;
  {
    PrebuildJoiner joiner(built);
    int code = OpenSets(job);
    if (code == 0) code = CopyBesidePrebuild(job, built, &track);
    if (code != 0) {
      *differs = track.differs;
      return code;  // the joiner stops the thread
    }
    const KeyPrebuild::Tree& tree = joiner.Finish();
    *differs = !tree.complete || track.known != tree.keyed || track.hash != tree.key_hash ||
               track.rejected_next != tree.rejected.size();
  }
  // Joined: the pool is this thread's again.
  const PoolUse pool;
  if (*differs) return kRebuildNoDataFile;  // the caller starts over
  KeyPrebuild::Tree& tree = built.Finish();
  if (AdoptKeySpace(job.set, 1, tree.set.get()) != 0) {
    *differs = true;
    return kRebuildNoDataFile;
  }
  tree.set.reset();
  return 0;
}

// Keys 2 and on, each in a pass through every record copied. A record whose
// key is present already in a unique index is reported and deleted, with the
// earlier keys it had.
// `count`: the records the copy made, those it rejected included.
int KeyLaterKeys(RebuildJob& job, int32_t count) QP_REQUIRES(g_pool_owner) {
  uint8_t* record = job.record.get();
  for (int i = 2; i <= job.key_count; ++i) {
    for (int32_t j = 1; j <= count; ++j) {
      CheckInterrupt();
      int code = GetRecord(job.set, j, record);
      if (code != 0) return code;
      if (GetLe32(record) != 0) continue;  // rejected in an earlier key's pass
      std::string key = Cut30(job.key_of(record, i));
      code = AddKey(job.set, i, j, key);
      if (code == kKeyAlreadyPresent) {
        if (int err = job.report.Add(key, i, record, job.length); err != 0) return err;
        for (int k = 1; k < i; ++k) (void)DeleteKey(job.set, k, j, Cut30(job.key_of(record, k)));
        (void)DeleteRecord(job.set, j);
        continue;
      }
      if (code != 0) return code;
    }
  }
  return 0;
}

// Closes everything of a failed job; the saved copy stays for the next try.
int AbandonJob(RebuildJob& job, int failure) QP_REQUIRES(g_pool_owner) {
  (void)job.saved.Close();
  if (job.set != nullptr) (void)CloseFileSet(job.set);
  (void)job.report.Close();
  return SetStatus(failure);
}

// Closes the rebuilt set; the saved copy goes once it is closed.
int CompleteJob(RebuildJob& job) QP_REQUIRES(g_pool_owner) {
  (void)job.saved.Close();
  job.record.reset();
  if (int err = job.report.Close(); err != 0) return AbandonJob(job, err);
  if (int code = CloseFileSet(job.set); code != 0) return SetStatus(code);
  return SetStatus(DeleteFile(job.saved_path));
}

int Rebuild(std::string_view base_name, int32_t record_length, int key_count,
            std::span<const uint8_t> key_table, const KeyFunction& key_of, KeyPrebuild* built,
            bool* built_differs) {
  ClearStatus();
  if (record_length > 65535) return SetStatus(kRebuildRecordTooLong);
  RebuildJob job(base_name, record_length, key_count, key_table, key_of);
  if (int code = SetAsideDataFile(job); code != 0) return SetStatus(code);
  const int code = built != nullptr ? CopyWithPrebuild(job, *built, built_differs) : [&job] {
    const PoolUse pool;
    const int opened = OpenSets(job);
    return opened != 0 ? opened : CopyAndKey(job);
  }();
  // From here on the pool is this thread's alone: any prebuild has ended.
  const PoolUse pool;
  if (code != 0) return AbandonJob(job, code);
  // Every record copied: the later keys' passes go through all of them.
  const int32_t count = UsedRecords(job.set);
  job.rejected.Commit();
  if (int failed = KeyLaterKeys(job, count); failed != 0) return AbandonJob(job, failed);
  return CompleteJob(job);
}

}  // namespace

}  // namespace qp::keyedfile
