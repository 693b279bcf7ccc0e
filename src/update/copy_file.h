// Copying the first node's pointer file to every other node in build mode.
// Each copy replaces its target whole (a temporary file renamed over it), so
// a node never sees a missing or half-written pointer file.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dosfs.h"
#include "platform/file_replace.h"

namespace qp {

// Copies `source` over `target`: 0 on success, otherwise the DOS / I/O error
// code; 2 when the source does not exist, 5 when the target is the source
// itself, a directory or a wildcard pattern (the target is then left as it
// is). The target is replaced in one step; the caller syncs its directory
// (dosfs::SyncDirectoryOf), so that the rename is on the disk.
int CopyFile(std::string_view source, std::string_view target);

// Copies of `bytes`, the contents of `source`, to many targets (refused as
// CopyFile refuses them) with up to `window` copies in flight: each copy's
// temporary file is written and its write-back started at once, and the
// oldest is synced and renamed over its target when the window is full. The
// syncs then find their data on the disk already, and one commit of the file
// system's journal covers many files instead of one. Each file's data is still
// on the disk before its rename; the caller syncs the directory after Finish.
// A target that already holds exactly `bytes` is left as it stands; one sync
// of the file system at Finish puts every such file on the disk (a sync of
// each would flush the device once a file, even for a clean one).
// `done(target, rc)` is told each copy's outcome, in the order of Add.
// A target the host refused for want of a free descriptor, while other copies
// are in flight, is tried again after the oldest is committed; the window
// shrinks to what the host allowed.
class CopyBatch final {
 public:
  using Done = std::function<void(const std::string& target, int rc)>;
  // REQUIRES: window >= 1; `source` and `bytes` outlive the batch.
  CopyBatch(std::string_view source, std::string_view bytes, size_t window, Done done);
  ~CopyBatch() { (void)Finish(); }
  CopyBatch(const CopyBatch&) = delete;
  CopyBatch& operator=(const CopyBatch&) = delete;

  void Add(const std::string& target);
  // Commits every copy still in flight and syncs the file system of the
  // targets left as they stood: 0, or the DOS error of that sync.
  int Finish();
  // Copies whose outcome was a failure, so far.
  size_t failed() const { return failed_; }

 private:
  struct Pending {
    std::string target;
    int rc = 0;              // a failure before the commit
    bool unchanged = false;  // already held the bytes: left as it stands
    dosfs::ReplacementFile file;
  };
  void CommitOldest();
  void Report(const std::string& target, int rc);

  std::string_view source_;
  std::string_view bytes_;
  bool source_known_ = false;  // source_dev_ and source_ino_ hold the source's identity
  uint64_t source_dev_ = 0;
  uint64_t source_ino_ = 0;
  std::vector<char> compared_;  // a target's bytes, read to compare
  size_t window_;
  Done done_;
  std::deque<Pending> in_flight_;
  size_t failed_ = 0;
  // The first target left as it stood, open for the file system's sync.
  dosfs::File unchanged_;
};

// The copies a batch may keep in flight under the host's limit of open files:
// at most `wanted`, at least 1, leaving room for the descriptors open now and
// a few the run still opens beside the copies.
size_t CopyWindowForOpenFiles(size_t wanted);

}  // namespace qp
