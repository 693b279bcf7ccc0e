#include "prunedup/trim_journal.h"

#include <array>
#include <string_view>

#include "platform/dosfs.h"

namespace qp {
namespace {

constexpr std::string_view kMagic = "PRUNEDUP JOURNAL 1";
constexpr std::array<std::string_view, 3> kStageNames = {"COPY", "SWAP", "REBUILD"};
// The longest stage name: every name is padded to it.
constexpr size_t kStageWidth = 7;
constexpr std::string_view kBackupKept = "BACKUP KEPT";

// Splits off the next CR LF line of `text`; false when none is left.
bool NextLine(std::string_view* text, std::string_view* line) {
  const size_t end = text->find("\r\n");
  if (end == std::string_view::npos) return false;
  *line = text->substr(0, end);
  text->remove_prefix(end + 2);
  return true;
}

}  // namespace

std::string EncodeJournal(const TrimJournal& journal) {
  std::string stage(kStageNames[static_cast<size_t>(journal.stage)]);
  stage.resize(kStageWidth, ' ');
  return std::string(kMagic) + "\r\nSTAGE " + stage + "\r\nKEEP " + std::to_string(journal.keep) +
         "\r\n" + (journal.backup_kept ? std::string(kBackupKept) + "\r\n" : "");
}

std::optional<TrimJournal> DecodeJournal(const std::string& text) {
  std::string_view rest = text;
  std::string_view magic, stage, keep;
  if (!NextLine(&rest, &magic) || !NextLine(&rest, &stage) || !NextLine(&rest, &keep) ||
      magic != kMagic || !stage.starts_with("STAGE ") || !keep.starts_with("KEEP ")) {
    return std::nullopt;
  }
  TrimJournal journal;
  std::string_view backup;
  if (NextLine(&rest, &backup)) {
    if (backup != kBackupKept) return std::nullopt;
    journal.backup_kept = true;
  }
  if (!rest.empty()) return std::nullopt;
  stage.remove_prefix(6);
  while (stage.ends_with(' ')) stage.remove_suffix(1);
  bool known = false;
  for (size_t i = 0; i < kStageNames.size(); ++i) {
    if (stage == kStageNames[i]) {
      journal.stage = static_cast<TrimStage>(i);
      known = true;
    }
  }
  keep.remove_prefix(5);
  if (!known || keep.empty() || keep.size() > 10) return std::nullopt;
  for (char c : keep) {
    if (c < '0' || c > '9') return std::nullopt;
    journal.keep = journal.keep * 10 + (c - '0');
  }
  return journal;
}

int WriteJournal(const TrimJournal& journal) {
  return dosfs::ReplaceFile(kJournalName, EncodeJournal(journal));
}

int AdvanceJournal(const std::string& on_disk, const TrimJournal& journal) {
  const std::string text = EncodeJournal(journal);
  if (text.size() != on_disk.size()) return WriteJournal(journal);
  // The text is far shorter than a sector and written at offset 0 in one
  // write: a power cut leaves the old stage or the new one, never a mix. The
  // length does not change, so only the data needs to reach the disk.
  auto file = dosfs::File::Open(kJournalName, dosfs::OpenMode::kReadWrite);
  if (!file.ok()) return file.error();
  int rc = file->WriteAt(0, text.data(), text.size());
  if (rc == 0) rc = file->DataSync();
  const int closed = file->Close();
  return rc != 0 ? rc : closed;
}

int RemoveJournal() {
  if (int rc = dosfs::Delete(kJournalName); rc != 0) return rc;
  return dosfs::SyncDirectoryOf(kJournalName);
}

}  // namespace qp
