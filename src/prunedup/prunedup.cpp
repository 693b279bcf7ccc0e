#include "prunedup/prunedup.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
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
#include "prunedup/trim_journal.h"

namespace qp {

namespace {

constexpr int kFailureExit = 99;
constexpr int32_t kKeepFree = 20000;
constexpr const char* kData = "CRC.DAT";
constexpr const char* kIndex = "CRC.IX";
constexpr const char* kBackup = "CRC.BAK";
constexpr const char* kSaved = "CRC.SAV";
// The copy moves whole records in blocks of this many.
constexpr size_t kCopyRecords = 32768;

// Every page but the root holds at least half its items: an index of
// `records` keys has at most this many pages.
int64_t MaxIndexPages(int64_t records) { return records / keyedfile::kMinItems + 2; }

[[noreturn]] void Refuse(std::string_view message);

// The setting's kilobytes for index pages: nullopt when it is empty (or
// blanks only), -1 when it is not a whole number of kilobytes a pool could
// have.
std::optional<int64_t> PoolSettingKilobytes(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  int64_t kb = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || kb > (int64_t{1} << 40)) return -1;
    kb = kb * 10 + (c - '0');
  }
  return kb;
}

// The page pool's memory: the environment setting when given (the memory for
// index pages, the reserve kept free apart), else room for the whole index of
// `records` records when the machine has it to spare.
void ApplyPoolSetting(const Platform& platform, int64_t records) {
  auto value = platform.env.Get(kPagePoolSetting);
  const std::optional<int64_t> kb = value ? PoolSettingKilobytes(*value) : std::nullopt;
  if (kb && *kb < 0) {
    std::string shown = value->substr(0, 40);
    for (char& c : shown) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    Refuse(std::string(kPagePoolSetting) + " must be a number of kilobytes, not \"" + shown +
           "\"!");
  }
  if (kb) {
    keyedfile::SetPageMemoryBytes(*kb * 1024 + kKeepFree);
    return;
  }
  keyedfile::SetPageMemoryBytes(keyedfile::PageMemoryForIndex(MaxIndexPages(records), kCrcKeyLength,
                                                              platform.memory_bytes, kKeepFree));
}

// What PruneDup needs to know of CRC.DAT before it trims it.
struct DataFileState {
  int64_t count = 0;   // whole records, the header record included
  bool clean = false;  // update mark clear and the header's count matching the length
};

DataFileState InspectData() {
  auto file = dosfs::File::Open(kData, dosfs::OpenMode::kReadOnly);
  if (!file.ok()) RunError(file.error());
  auto size = file->Size();
  if (!size.ok()) RunError(size.error());
  DataFileState state;
  state.count = size.value() / kCrcRecordLength;
  uint8_t header[kCrcRecordLength] = {};
  size_t got = 0;
  while (state.count > 0 && got < sizeof header) {
    auto r = file->Read(header + got, sizeof header - got);
    if (!r.ok()) RunError(r.error());
    if (r.value() == 0) break;
    got += r.value();
  }
  int closed = file->Close();
  if (closed != 0) RunError(closed);
  if (got == sizeof header) {
    const keyedfile::SpaceHeader h = keyedfile::DecodeSpaceHeader(header);
    state.clean = h.flag == 0 && h.allocated == state.count - 1;
  }
  return state;
}

[[noreturn]] void Refuse(std::string_view message) {
  ShowAlert(message);
  Halt(kFailureExit);
}

// A step of the trim that failed: the message, what the database is like
// now, and the run-time error.
[[noreturn]] void FailStep(std::string_view what, int code, std::string_view state) {
  ShowAlert("Could not " + std::string(what) + "!  " + std::string(state));
  RunError(code);
}

// Removes the trimmed copy and the journal of a run that stopped in its COPY
// stage; tells what the database is like then.
std::string_view UndoCopy() {
  const bool undone = (!dosfs::Exists(kTrimmedCopyName) || dosfs::Delete(kTrimmedCopyName) == 0) &&
                      RemoveJournal() == 0;
  return undone ? "CRC.DAT is unchanged." : "CRC.DAT is unchanged; the next run tidies up.";
}

// A failure while the trimmed copy is made: the copy and the journal go, so
// the database is as found.
[[noreturn]] void FailCopy(std::string_view what, int code, dosfs::File* source,
                           dosfs::File* target) {
  // On the way out of a failure already being reported.
  if (source->is_open()) (void)source->Close();
  if (target->is_open()) (void)target->Close();
  FailStep(what, code, UndoCopy());
}

// Writes CRC.TMP: the header record and the last `keep` of CRC.DAT's `count`
// records, synced, so that it can take CRC.DAT's place in one rename.
void CopyLastRecords(int64_t count, int64_t keep, Screen& screen) {
  auto source = dosfs::File::Open(kData, dosfs::OpenMode::kReadOnly);
  dosfs::File none;
  if (!source.ok()) FailCopy("open CRC.DAT", source.error(), &none, &none);
  auto target = dosfs::File::Create(kTrimmedCopyName);
  if (!target.ok()) FailCopy("create CRC.TMP", target.error(), &source.value(), &none);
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
      if (!r.ok()) FailCopy("read CRC.DAT", r.error(), &in, &out);
      if (r.value() == 0) break;
      *got += r.value();
    }
  };
  size_t got = 0;
  read_some(kCrcRecordLength, &got);
  if (got < kCrcRecordLength) FailCopy("read CRC.DAT", dosfs::kDiskReadError, &in, &out);
  if (int err = out.Write(block.data(), kCrcRecordLength); err != 0) {
    FailCopy("write CRC.TMP", err, &in, &out);
  }
  auto pos = in.Seek((count - keep) * kCrcRecordLength);
  if (!pos.ok()) FailCopy("read CRC.DAT", pos.error(), &in, &out);
  int64_t written = kCrcRecordLength;
  for (;;) {
    CheckInterrupt();
    read_some(block.size(), &got);
    const size_t whole = got / kCrcRecordLength * kCrcRecordLength;
    if (whole > 0) {
      if (int err = out.Write(block.data(), whole); err != 0) {
        FailCopy("write CRC.TMP", err, &in, &out);
      }
      // The disk takes each block while the next is read: the sync at the
      // end waits for the last one only.
      out.StartWriteBack(written, static_cast<int64_t>(whole));
      written += static_cast<int64_t>(whole);
    }
    if (got < block.size()) break;
  }
  if (int err = out.Sync(); err != 0) FailCopy("write CRC.TMP", err, &in, &out);
  if (int err = out.Close(); err != 0) FailCopy("write CRC.TMP", err, &in, &out);
  (void)in.Close();  // CRC.DAT was only read
}

constexpr const char* kFinishedLater = "The next run finishes the trim.";

// The SWAP stage from wherever it stopped: CRC.DAT over CRC.BAK (the only
// way CRC.BAK is replaced, and by a complete database), the trimmed copy to
// CRC.DAT, the old index deleted. CRC.BAK's replacement is on the disk before
// the trimmed copy's rename, so that no power cut can lose the untrimmed file.
// With `backup_kept` CRC.BAK stays and the trimmed copy replaces CRC.DAT.
void SwapInTrimmedCopy(bool backup_kept) {
  if (dosfs::Exists(kTrimmedCopyName)) {
    if (backup_kept) {
      if (int rc = dosfs::RenameOver(kTrimmedCopyName, kData); rc != 0) {
        FailStep("rename CRC.TMP to CRC.DAT", rc, kFinishedLater);
      }
    } else {
      if (dosfs::Exists(kData)) {
        if (int rc = dosfs::RenameOver(kData, kBackup); rc != 0) {
          FailStep("rename CRC.DAT to CRC.BAK", rc, kFinishedLater);
        }
      }
      if (int rc = dosfs::Rename(kTrimmedCopyName, kData); rc != 0) {
        FailStep("rename CRC.TMP to CRC.DAT", rc, kFinishedLater);
      }
    }
  }
  // The index goes only once the trimmed copy stands. One directory sync
  // covers that rename and this delete: a power cut that keeps either
  // without the other leaves CRC.TMP or CRC.IX for this function to finish
  // with, and a run that finds the journal at SWAP calls it again.
  DeleteMatching(kIndex);
  if (int rc = dosfs::SyncDirectoryOf(kIndex); rc != 0) {
    FailStep("delete CRC.IX", rc, kFinishedLater);
  }
}

// The page pool the rebuild's trees need; without it the program ends.
void AllocatePoolOrEnd() {
  int32_t buffers = 0;
  if (keyedfile::AllocatePagePool(kKeepFree, &buffers, kCrcKeyLength) != 0) {
    ShowAlert("Insufficient memory for page buffer! (" +
              std::to_string(keyedfile::PageMemoryBytes()) + ")");
    Halt(kFailureExit);
  }
}

constexpr uint8_t kCrcKeyTable[] = {kCrcKeyLength, 0};

// Rebuilds the index of the trimmed copy (from CRC.SAV when an interrupted
// rebuild left it), with the tree `prebuild` made when there is one; true on
// success.
bool RebuildCrcIndex(keyedfile::KeyPrebuild* prebuild = nullptr) {
  keyedfile::RebuildIndex("CRC", kCrcRecordLength, 1, kCrcKeyTable, CrcKeyOf, prebuild);
  return keyedfile::LastOk && dosfs::SyncDirectoryOf(kData) == 0;
}

// Starts building the trimmed records' index on a thread of its own, so that
// it is made while they are copied, synced and swapped in, when the page pool
// holds all of it (else the rebuild builds it as it copies).
void StartPrebuild(int64_t count, int64_t keep, std::optional<keyedfile::KeyPrebuild>* prebuild) {
  if (keep < 1 || keyedfile::PagePoolSize() < MaxIndexPages(keep)) return;
  auto file = dosfs::File::Open(kData, dosfs::OpenMode::kReadOnly);
  if (!file.ok()) return;  // the copy tells why
  prebuild->emplace(std::move(file.value()), (count - keep) * kCrcRecordLength, keep,
                    kCrcRecordLength, 1, kCrcKeyTable, CrcKeyOf);
}

// Writes the journal at `stage`: created when *on_disk (its text as on the
// disk) is empty, else moved on from that text; *on_disk follows.
void MoveJournalTo(TrimJournal journal, TrimStage stage, std::string* on_disk) {
  journal.stage = stage;
  const int rc = on_disk->empty() ? WriteJournal(journal) : AdvanceJournal(*on_disk, journal);
  if (rc != 0) {
    // Still in COPY (or not begun): the run is undone; later: finished later.
    FailStep("write CRC.JNL", rc,
             stage == TrimStage::kCopy   ? "CRC.DAT is unchanged."
             : stage == TrimStage::kSwap ? UndoCopy()
                                         : kFinishedLater);
  }
  *on_disk = EncodeJournal(journal);
}

// The journal an interrupted run left, as on the disk; nullopt for a file
// that is not one.
struct FoundJournal {
  std::string text;
  std::optional<TrimJournal> journal;
};
FoundJournal ReadInterruptedRun() {
  auto text = dosfs::ReadWholeFile(kJournalName, 4096);
  if (!text.ok()) FailStep("read CRC.JNL", text.error(), "Nothing was changed.");
  FoundJournal found{text.value(), DecodeJournal(text.value())};
  return found;
}

// Finishes or undoes the run a journal tells of, and says which in one line.
// Ends the program when that fails. The trim the run was asked for when it
// was finished, nullopt when it was undone.
std::optional<TrimJournal> RecoverInterruptedRun(const Platform& platform, Screen& screen,
                                                 const FoundJournal& found) {
  const std::optional<TrimJournal>& journal = found.journal;
  if (journal->stage == TrimStage::kCopy) {
    if (dosfs::Exists(kTrimmedCopyName)) {
      if (int rc = dosfs::Delete(kTrimmedCopyName); rc != 0) {
        FailStep("delete CRC.TMP", rc, "CRC.DAT is unchanged.");
      }
    }
    if (int rc = RemoveJournal(); rc != 0) FailStep("delete CRC.JNL", rc, "CRC.DAT is unchanged.");
    screen.WriteLine("Interrupted trim undone: CRC.DAT is as it was.");
    return std::nullopt;
  }
  if (journal->stage == TrimStage::kSwap) {
    SwapInTrimmedCopy(journal->backup_kept);
    std::string on_disk = found.text;
    MoveJournalTo(*journal, TrimStage::kRebuild, &on_disk);
  }
  // The rebuild had ended when its saved copy is gone and a closed set with
  // an index stands; otherwise it is made again.
  const bool rebuilt = !dosfs::Exists(kSaved) && dosfs::Exists(kIndex) && dosfs::Exists(kData) &&
                       InspectData().clean;
  if (!rebuilt) {
    const auto size = dosfs::FileSize(dosfs::Exists(kSaved) ? kSaved : kData);
    ApplyPoolSetting(platform, size.ok() ? size.value() / kCrcRecordLength : 0);
    AllocatePoolOrEnd();
  }
  if (!rebuilt && !RebuildCrcIndex()) {
    screen.WriteLine("Could not rebuild index!  Delete CRC.*");
    Halt(kFailureExit);
  }
  if (int rc = RemoveJournal(); rc != 0) FailStep("delete CRC.JNL", rc, kFinishedLater);
  screen.WriteLine("Interrupted trim to " + std::to_string(journal->keep) + " records finished.");
  return journal;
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

  // Of files of the database that differ only in letter case, the one the
  // search gives is used throughout; the others are left as they are.
  for (const std::vector<std::string>& twins : dosfs::KeepFirstOfCaseTwins("CRC.*")) {
    for (size_t i = 1; i < twins.size(); ++i) {
      std::fprintf(
          stderr,
          "prunedup: %s differs from %s only in letter case: %s is used, %s is left as it is\n",
          twins[i].c_str(), twins[0].c_str(), twins[0].c_str(), twins[i].c_str());
    }
  }

  // An interrupted run is finished (or undone) first. A journal that is not
  // one of PRUNEDUP's is refused after the count, which a run always shows.
  std::optional<TrimJournal> finished;
  if (dosfs::Exists(kJournalName)) {
    const FoundJournal found = ReadInterruptedRun();
    if (!found.journal) {
      screen.WriteLine("Records available: " + std::to_string(InspectData().count));
      Refuse("CRC.JNL is not a journal of PRUNEDUP!  Move it away, then run PRUNEDUP again.");
    }
    finished = RecoverInterruptedRun(platform, screen, found);
  }

  const DataFileState data = InspectData();
  const int64_t count = data.count;
  screen.WriteLine("Records available: " + std::to_string(count));
  ApplyPoolSetting(platform, count);

  AllocatePoolOrEnd();

  const auto& params = platform.args.params;
  if (params.size() != 1) {
    screen.WriteLine();
    screen.WriteLine("USAGE:");
    screen.WriteLine();
    screen.WriteLine("    PRUNEDUP NumberToKeep");
    return kFailureExit;
  }
  const int64_t keep = DigitsOnlyNumber(params[0]);
  // The trim asked for again is the one just finished: done, and CRC.BAK
  // keeps the database from before it.
  if (finished && finished->keep == keep) {
    screen.WriteLine("Operation complete.");
    return 0;
  }
  if (keep >= count) {
    screen.WriteLine("Not enough records are available to trim!");
    return kFailureExit;
  }
  // A saved copy that no journal accounts for is not this database's: the
  // rebuild would take its records instead of the trimmed ones.
  if (dosfs::Exists(kSaved)) {
    Refuse(
        "CRC.SAV is left from an earlier run and is not part of CRC.DAT!  "
        "Move or delete CRC.SAV, then run PRUNEDUP again.");
  }
  // CRC.BAK may be the only complete copy when CRC.DAT was not closed.
  if (!data.clean && dosfs::Exists(kBackup)) {
    Refuse(
        "CRC.DAT was not closed cleanly, and CRC.BAK may be the only good copy!  "
        "Delete or move CRC.BAK to trim CRC.DAT anyway.");
  }

  std::optional<keyedfile::KeyPrebuild> prebuild;
  StartPrebuild(count, keep, &prebuild);
  screen.WriteLine("Renaming files.");
  // After a finished interrupted trim CRC.BAK holds the database from before
  // it, and every record of CRC.DAT: it stays, so that it never holds less
  // than the run started from.
  TrimJournal journal{TrimStage::kCopy, keep, finished.has_value()};
  std::string on_disk;
  MoveJournalTo(journal, TrimStage::kCopy, &on_disk);
  CopyLastRecords(count, keep, screen);
  MoveJournalTo(journal, TrimStage::kSwap, &on_disk);
  SwapInTrimmedCopy(journal.backup_kept);
  MoveJournalTo(journal, TrimStage::kRebuild, &on_disk);

  screen.WriteLine("Rebuilding index... Please wait!");
  if (!RebuildCrcIndex(prebuild ? &*prebuild : nullptr)) {
    // The journal stays: the next run rebuilds from CRC.SAV.
    screen.WriteLine("Could not rebuild index!  Delete CRC.*");
    return kFailureExit;
  }
  if (int rc = RemoveJournal(); rc != 0) FailStep("delete CRC.JNL", rc, kFinishedLater);
  screen.WriteLine("Operation complete.");
  return 0;
}

}  // namespace qp
