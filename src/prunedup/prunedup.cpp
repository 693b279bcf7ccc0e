#include "prunedup/prunedup.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/delete_matching.h"
#include "common/program_frame.h"
#include "common/text_util.h"
#include "keyedfile/engine_status.h"
#include "keyedfile/page_pool.h"
#include "keyedfile/rebuild.h"
#include "keyedfile/record_file.h"
#include "platform/dosfs.h"
#include "platform/platform.h"
#include "platform/runtime.h"

namespace qp {

namespace {

constexpr int kFailureExit = 99;
constexpr int32_t kKeepFree = 20000;
constexpr const char* kData = "CRC.DAT";
constexpr const char* kBackup = "CRC.BAK";
// The copy moves whole records in blocks of this many.
constexpr size_t kCopyRecords = 32768;

// The page pool's memory: the environment setting when given, else room for
// the whole index of `records` records when the machine has it to spare.
void ApplyPoolSetting(const Platform& platform, int64_t records) {
  auto value = platform.env.Get(kPagePoolSetting);
  if (value) {
    keyedfile::SetPageMemoryBytes(static_cast<int64_t>(DigitsOnlyNumber(*value)) * 1024);
    return;
  }
  // Every page but the root holds at least half its items: at most this many.
  const int64_t pages = records / keyedfile::kMinItems + 2;
  keyedfile::SetPageMemoryBytes(
      keyedfile::PageMemoryForIndex(pages, kCrcKeyLength, platform.memory_bytes, kKeepFree));
}

int64_t CountRecords() {
  auto file = dosfs::File::Open(kData, dosfs::OpenMode::kReadOnly);
  if (!file.ok()) RunError(file.error());
  auto size = file->Size();
  if (!size.ok()) RunError(size.error());
  int closed = file->Close();
  if (closed != 0) RunError(closed);
  return size.value() / kCrcRecordLength;
}

// A failure while CRC.DAT is set aside as CRC.BAK: the half-made CRC.DAT is
// removed and CRC.BAK becomes CRC.DAT again, so the database is as found.
[[noreturn]] void FailCopy(std::string_view what, int code, dosfs::File* source,
                           dosfs::File* target) {
  // On the way out of a failure already being reported.
  if (source->is_open()) (void)source->Close();
  if (target->is_open()) (void)target->Close();
  bool restored = false;
  if (!dosfs::Exists(kData) || dosfs::Delete(kData) == 0) {
    restored = dosfs::Rename(kBackup, kData) == 0;
  }
  ShowAlert(std::string("Could not ") + std::string(what) +
            (restored ? "!  CRC.DAT is unchanged." : "!  The records are in CRC.BAK."));
  RunError(code);
}

// Copies the header record and the last `keep` of `count` records.
void CopyLastRecords(int64_t count, int64_t keep, Screen& screen) {
  auto source = dosfs::File::Open(kBackup, dosfs::OpenMode::kReadOnly);
  dosfs::File none;
  if (!source.ok()) FailCopy("open CRC.BAK", source.error(), &none, &none);
  auto target = dosfs::File::Create(kData);
  if (!target.ok()) FailCopy("create CRC.DAT", target.error(), &source.value(), &none);
  dosfs::File& in = source.value();
  dosfs::File& out = target.value();

  screen.WriteLine("Copying last " + std::to_string(keep) + " records...");

  // No larger than the copy needs: a small database takes little memory.
  std::vector<uint8_t> block(
      static_cast<size_t>(std::min<int64_t>(kCopyRecords, std::max<int64_t>(keep, 1))) *
      kCrcRecordLength);
  // Reads up to n bytes at the current position; end of file stops early.
  auto read_some = [&](size_t n, size_t* got) {
    *got = 0;
    while (*got < n) {
      auto r = in.Read(block.data() + *got, n - *got);
      if (!r.ok()) FailCopy("read CRC.BAK", r.error(), &in, &out);
      if (r.value() == 0) break;
      *got += r.value();
    }
  };
  size_t got = 0;
  read_some(kCrcRecordLength, &got);
  if (got < kCrcRecordLength) FailCopy("read CRC.BAK", dosfs::kDiskReadError, &in, &out);
  if (int err = out.Write(block.data(), kCrcRecordLength); err != 0) {
    FailCopy("write CRC.DAT", err, &in, &out);
  }
  auto pos = in.Seek((count - keep) * kCrcRecordLength);
  if (!pos.ok()) FailCopy("read CRC.BAK", pos.error(), &in, &out);
  for (;;) {
    read_some(block.size(), &got);
    const size_t whole = got / kCrcRecordLength * kCrcRecordLength;
    if (whole > 0) {
      if (int err = out.Write(block.data(), whole); err != 0) {
        FailCopy("write CRC.DAT", err, &in, &out);
      }
    }
    if (got < block.size()) break;
  }
  if (int err = out.Close(); err != 0) FailCopy("write CRC.DAT", err, &in, &out);
  // CRC.BAK was only read.
  (void)in.Close();
}

}  // namespace

std::string LongToKey(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v) ^ 0x80000000u;
  std::string key(4, '\0');
  for (int i = 0; i < 4; ++i) key[i] = static_cast<char>(u >> (24 - 8 * i));
  return key;
}

std::string CrcKeyOf(const uint8_t* record, int key_number) {
  if (key_number != 1) return {};
  return LongToKey(GetLe32(record + 4));
}

int PruneDupMain(Platform& platform) {
  Screen& screen = *platform.screen;
  InstallErrorHandler();
  keyedfile::StartKeyedFileEngine();
  ShowBanner("PruneDup - Trim CRC data base V1.8");

  const int64_t count = CountRecords();
  screen.WriteLine("Records available: " + std::to_string(count));
  ApplyPoolSetting(platform, count);

  int32_t buffers = 0;
  if (keyedfile::AllocatePagePool(kKeepFree, &buffers, kCrcKeyLength) != 0) {
    ShowAlert("Insufficient memory for page buffer! (" +
              std::to_string(keyedfile::PageMemoryBytes()) + ")");
    return kFailureExit;
  }

  const auto& params = platform.args.params;
  if (params.size() != 1) {
    screen.WriteLine();
    screen.WriteLine("USAGE:");
    screen.WriteLine();
    screen.WriteLine("    PRUNEDUP NumberToKeep");
    return kFailureExit;
  }
  const int64_t keep = DigitsOnlyNumber(params[0]);
  if (keep >= count) {
    screen.WriteLine("Not enough records are available to trim!");
    return kFailureExit;
  }

  screen.WriteLine("Renaming files.");
  // Checked below: a CRC.BAK still there stops the rename.
  if (dosfs::Exists(kBackup)) (void)dosfs::Delete(kBackup);
  // A rename must not replace a CRC.BAK that could not be deleted.
  int renamed = dosfs::Exists(kBackup) ? dosfs::kAccessDenied : dosfs::Rename(kData, kBackup);
  if (renamed != 0) {
    ShowAlert("Could not rename CRC.DAT to CRC.BAK!  CRC.DAT is unchanged.");
    RunError(renamed);
  }
  CopyLastRecords(count, keep, screen);
  // The index goes only once the trimmed copy stands.
  DeleteMatching("CRC.IX");

  screen.WriteLine("Rebuilding index... Please wait!");
  const uint8_t key_table[] = {kCrcKeyLength, 0};
  keyedfile::RebuildIndex("CRC", kCrcRecordLength, 1, key_table, CrcKeyOf);
  if (keyedfile::LastOk) {
    screen.WriteLine("Operation complete.");
    return 0;
  }
  screen.WriteLine("Could not rebuild index!  Delete CRC.*");
  return kFailureExit;
}

}  // namespace qp
