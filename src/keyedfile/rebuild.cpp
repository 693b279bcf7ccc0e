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
    const ssize_t r = ::pread(fd, buffer + got, n - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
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
            std::span<const uint8_t> key_table, const KeyFunction& key_of,
            KeyPrebuild* built, bool* built_differs);

}  // namespace

uint64_t KeyPrebuild::AddToHash(uint64_t hash, std::string_view key) {
  // FNV-1a over the key's length and bytes.
  constexpr uint64_t kPrime = 1099511628211ull;
  hash = (hash ^ key.size()) * kPrime;
  for (char c : key) hash = (hash ^ static_cast<uint8_t>(c)) * kPrime;
  return hash;
}

KeyPrebuild::KeyPrebuild(dosfs::File source, int64_t offset, int64_t count,
                         int32_t record_length, int key_count, std::span<const uint8_t> key_table,
                         KeyFunction key_of)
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
  thread_ = std::thread([this] { Run(); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

KeyPrebuild::~KeyPrebuild() { Discard(); }

void KeyPrebuild::Discard() {
  stop_.store(true, std::memory_order_relaxed);
  (void)Finish();
  // (When the program is ending the pool may be gone already: nothing then.)
  if (tree_.set != nullptr) DropSetPages(tree_.set.get());
  tree_.set.reset();
}

KeyPrebuild::Tree& KeyPrebuild::Finish() {
  if (thread_.joinable()) thread_.join();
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
  KeyPrebuild* built = prebuild != nullptr && prebuild->started() && key_count >= 1 ? prebuild
                                                                                    : nullptr;
  if (prebuild != nullptr && built == nullptr) prebuild->Discard();
  bool built_differs = false;
  const int code =
      Rebuild(base_name, record_length, key_count, key_table, key_of, built, &built_differs);
  if (!built_differs) return code;
  // Not built from the records the saved copy holds, or not whole: the tree
  // goes, and the rebuild starts over from the saved copy, which it has not
  // changed.
  prebuild->Discard();
  return Rebuild(base_name, record_length, key_count, key_table, key_of, nullptr, &built_differs);
}

namespace {

int Rebuild(std::string_view base_name, int32_t record_length, int key_count,
            std::span<const uint8_t> key_table, const KeyFunction& key_of,
            KeyPrebuild* built, bool* built_differs) {
  ClearStatus();
  if (record_length > 65535) return SetStatus(kRebuildRecordTooLong);
  const std::string data_path = ForceExtension(base_name, "DAT");
  const std::string saved_path = ForceExtension(base_name, "SAV");

  // A saved copy left by an interrupted rebuild holds the records: a rename
  // would fail on it (the host's rename would replace it), so it is used.
  if (!FileExists(saved_path)) {
    if (RenameFile(data_path, saved_path) != 0 || !FileExists(saved_path)) {
      return SetStatus(kRebuildNoDataFile);
    }
  }

  FileSet* set = nullptr;
  int code = CreateFileSet(set, base_name, record_length, key_count, key_table);
  if (code != 0) return SetStatus(code);

  const size_t length = static_cast<size_t>(record_length);
  EngineFile saved;
  Report report(ForceExtension(base_name, "MSG"));
  auto fail = [&](int failure) {
    (void)saved.Close();
    (void)CloseFileSet(set);
    (void)report.Close();
    return SetStatus(failure);
  };

  std::unique_ptr<uint8_t[]> record(new (std::nothrow) uint8_t[length]);
  if (!record) return fail(kRebuildNoMemory);
  code = saved.Open(saved_path);
  if (code != 0) return fail(code);

  // The old header record is skipped; every record in use is copied in file
  // order; a trailing partial record ends the copy. The first key goes in as
  // each record is copied. A record rejected for it is deleted only after the
  // copy, so that no later record takes its place: record numbers, the free
  // list and the order of every write stay those of a copy made first and
  // keyed after. Its free link is written at once, while the record is still
  // in the data file's window.
  code = saved.ReadAt(0, record.get(), length);
  if (code != 0) return fail(code);
  DeferredDeletes rejected(set);
  uint64_t built_hash = KeyPrebuild::kHashStart;
  int32_t built_known = 0;    // records the tree is known to have keyed (the last seen)
  size_t built_rejected = 0;  // of its rejected records, those known
  size_t built_next = 0;
  {
    // No larger than the saved file needs: a small database takes little memory.
    auto saved_bytes = dosfs::FileSize(saved_path);
    const int64_t saved_records = saved_bytes.ok() ? saved_bytes.value() / record_length : 0;
    const size_t per_block = static_cast<size_t>(std::clamp<int64_t>(
        saved_records, 1, static_cast<int64_t>(std::max<size_t>(1, kReadBlockBytes / length))));
    std::vector<uint8_t> block(per_block * length);
    int64_t offset = static_cast<int64_t>(length);
    int64_t started = 0;  // bytes of the new data file on their way to the disk
    for (;;) {
      CheckInterrupt();  // a signal ends the rebuild here; CRC.SAV stays
      size_t got = 0;
      code = saved.ReadSomeAt(offset, block.data(), block.size(), &got);
      if (code != 0) return fail(code);
      const size_t whole = got / length;
      for (size_t i = 0; i < whole; ++i) {
        const uint8_t* r = block.data() + i * length;
        if (GetLe32(r) != 0) continue;
        int32_t n = 0;
        code = AddRecord(set, n, r);
        if (code != 0) return fail(code);
        if (key_count < 1) continue;
        std::string key = Cut30(key_of(r, 1));
        if (built != nullptr) {
          // The tree has the key, or soon will; the records it turned away
          // are reported and deleted as they come, as AddKey's answer would
          // have them.
          built_hash = KeyPrebuild::AddToHash(built_hash, key);
          if (n > built_known && !built->WaitFor(n, &built_rejected)) {
            *built_differs = true;
            return fail(kRebuildNoDataFile);  // the caller starts over
          }
          built_known = n;
          if (built_next < built_rejected && built->rejected()[built_next] == n) {
            built_next += 1;
            int err = report.Add(key, 1, r, length);
            if (err != 0) return fail(err);
            (void)rejected.Defer(n);
          }
          continue;
        }
        code = AddKey(set, 1, n, key);
        if (code == kKeyAlreadyPresent) {
          int err = report.Add(key, 1, r, length);
          if (err != 0) return fail(err);
          (void)rejected.Defer(n);
          continue;
        }
        if (code != 0) return fail(code);
      }
      // The block's records go to the disk while the copy goes on: the sync
      // at the close then has little left to wait for.
      const int64_t copied = (int64_t{set->spaces[0].allocated} + 1) * record_length;
      if (copied > started) {
        code = set->data_file.StartWriteBack(started, copied - started);
        if (code != 0) return fail(code);
        started = copied;
      }
      if (got < block.size()) break;
      offset += static_cast<int64_t>(got);
    }
  }
  if (built != nullptr) {
    KeyPrebuild::Tree& tree = built->Finish();
    const bool same = tree.complete && built_known == tree.keyed &&
                      built_hash == tree.key_hash && built_next == tree.rejected.size();
    if (!same || AdoptKeySpace(set, 1, tree.set.get()) != 0) {
      *built_differs = true;
      return fail(kRebuildNoDataFile);  // the caller starts over
    }
    tree.set.reset();
  }
  // Every record copied: the later keys' passes go through all of them.
  const int32_t count = UsedRecords(set);
  rejected.Commit();

  for (int i = 2; i <= key_count; ++i) {
    for (int32_t j = 1; j <= count; ++j) {
      CheckInterrupt();
      code = GetRecord(set, j, record.get());
      if (code != 0) return fail(code);
      if (GetLe32(record.get()) != 0) continue;  // rejected in an earlier key's pass
      std::string key = Cut30(key_of(record.get(), i));
      code = AddKey(set, i, j, key);
      if (code == kKeyAlreadyPresent) {
        int err = report.Add(key, i, record.get(), length);
        if (err != 0) return fail(err);
        for (int k = 1; k < i; ++k) (void)DeleteKey(set, k, j, Cut30(key_of(record.get(), k)));
        (void)DeleteRecord(set, j);
        continue;
      }
      if (code != 0) return fail(code);
    }
  }

  (void)saved.Close();
  record.reset();
  if (int err = report.Close(); err != 0) return fail(err);
  code = CloseFileSet(set);
  if (code != 0) return SetStatus(code);
  return SetStatus(DeleteFile(saved_path));
}

}  // namespace

}  // namespace qp::keyedfile
