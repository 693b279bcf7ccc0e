// The journal of a trimming run, CRC.JNL beside the database: written and
// synced before PruneDup changes the first file, moved on at each stage,
// removed after the last change. A run that finds it finishes or undoes the
// interrupted run before it does anything else.
//
// CRC.JNL, a DOS text file (each line ends in CR LF):
//   line 1  "PRUNEDUP JOURNAL 1"
//   line 2  "STAGE " and COPY, SWAP or REBUILD, spaces after it up to 7
//           characters (so that every stage of a run has the same length and
//           a stage is written over the one before in place; a run reads the
//           name without the spaces too)
//   line 3  "KEEP " and the run's NumberToKeep in decimal
//   line 4  "BACKUP KEPT", only in the journal of a run that went on after
//           finishing an interrupted one: CRC.BAK holds the database from
//           before that interrupted run and stays; the trimmed copy replaces
//           CRC.DAT instead (which holds only records CRC.BAK has).
//
// Stages, the files in each, and what the next run does with them:
//   COPY     CRC.DAT, CRC.IX, CRC.BAK as found; the trimmed copy being written
//            to CRC.TMP.                        -> undo: CRC.TMP is deleted.
//   SWAP     CRC.TMP complete and synced; being done in order: CRC.DAT renamed
//            over CRC.BAK (not with BACKUP KEPT), CRC.TMP renamed to CRC.DAT,
//            CRC.IX deleted.
//                                               -> the steps not done yet.
//   REBUILD  CRC.BAK the untrimmed database; CRC.DAT the trimmed copy, or
//            CRC.SAV holding it while the index is rebuilt, or the rebuilt set.
//                                               -> the rebuild, unless done.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qp {

inline constexpr const char* kJournalName = "CRC.JNL";
inline constexpr const char* kTrimmedCopyName = "CRC.TMP";

enum class TrimStage { kCopy, kSwap, kRebuild };

struct TrimJournal {
  TrimStage stage = TrimStage::kCopy;
  int64_t keep = 0;
  bool backup_kept = false;  // CRC.BAK stays; see line 4
};

// The journal's text, and back; nullopt for text that is not a journal.
std::string EncodeJournal(const TrimJournal& journal);
std::optional<TrimJournal> DecodeJournal(const std::string& text);

// Replaces CRC.JNL in one step (synced, directory synced): 0 or a DOS error.
int WriteJournal(const TrimJournal& journal);
// Moves CRC.JNL, whose text is `on_disk`, on to `journal`: written over the
// old text in place when both have the same length (one write within the
// first sector, then the data synced), else replaced as WriteJournal does.
// 0 or a DOS error.
int AdvanceJournal(const std::string& on_disk, const TrimJournal& journal);
// Deletes CRC.JNL and syncs the directory: 0 or a DOS error.
int RemoveJournal();

}  // namespace qp
