#include "prunedup/trim_journal.h"

#include <array>
#include <string_view>

#include "platform/dosfs.h"

namespace qp {
namespace {

constexpr std::string_view kMagic = "PRUNEDUP JOURNAL 1";
constexpr std::array<std::string_view, 3> kStageNames = {"COPY", "SWAP", "REBUILD"};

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
  return std::string(kMagic) + "\r\nSTAGE " +
         std::string(kStageNames[static_cast<size_t>(journal.stage)]) + "\r\nKEEP " +
         std::to_string(journal.keep) + "\r\n";
}

std::optional<TrimJournal> DecodeJournal(const std::string& text) {
  std::string_view rest = text;
  std::string_view magic, stage, keep;
  if (!NextLine(&rest, &magic) || !NextLine(&rest, &stage) || !NextLine(&rest, &keep) ||
      magic != kMagic || !rest.empty() || !stage.starts_with("STAGE ") ||
      !keep.starts_with("KEEP ")) {
    return std::nullopt;
  }
  TrimJournal journal;
  stage.remove_prefix(6);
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

int RemoveJournal() {
  if (int rc = dosfs::Delete(kJournalName); rc != 0) return rc;
  return dosfs::SyncDirectoryOf(kJournalName);
}

}  // namespace qp
