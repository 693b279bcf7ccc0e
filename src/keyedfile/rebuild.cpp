#include "keyedfile/rebuild.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "keyedfile/btree.h"
#include "keyedfile/engine_status.h"
#include "keyedfile/file_primitives.h"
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

}  // namespace

int RebuildIndex(std::string_view base_name, int32_t record_length, int key_count,
                 std::span<const uint8_t> key_table, const KeyFunction& key_of) {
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
  // keyed after.
  code = saved.ReadAt(0, record.get(), length);
  if (code != 0) return fail(code);
  std::vector<int32_t> rejected;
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
        code = AddKey(set, 1, n, key);
        if (code == kKeyAlreadyPresent) {
          int err = report.Add(key, 1, r, length);
          if (err != 0) return fail(err);
          rejected.push_back(n);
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
  // Every record copied: the later keys' passes go through all of them.
  const int32_t count = UsedRecords(set);
  for (int32_t n : rejected) (void)DeleteRecord(set, n);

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

}  // namespace qp::keyedfile
