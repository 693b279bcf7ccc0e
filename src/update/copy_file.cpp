#include "update/copy_file.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/dosfs.h"

namespace qp {
namespace {

// A wildcard names no single file, and a copy never replaces its own source:
// such a target is refused untouched.
bool Refused(std::string_view source, std::string_view target) {
  return target.find_first_of("*?") != std::string_view::npos || dosfs::SameFile(source, target) ||
         dosfs::IsDirectory(target);
}

// Starts replacing `target` with `bytes`; `rc` is set on a failure, when the
// target is left as it is. REQUIRES: the target is not Refused.
dosfs::ReplacementFile BeginCopy(std::string_view bytes, std::string_view target, int* rc) {
  // The old target stays whole until the copy takes its place.
  auto out = dosfs::ReplacementFile::Begin(target);
  if (!out.ok()) {
    *rc = out.error();
    return {};
  }
  *rc = out->Write(bytes);  // on a failure the replacement is abandoned
  return *rc == 0 ? std::move(out.value()) : dosfs::ReplacementFile{};
}

// What the look at a target found.
enum class TargetIs { kSame, kOther, kSource };

// kSame when `target` is a regular file holding exactly `bytes` (*file is
// then the file, open); kSource when it opens as the source file itself,
// known as `source_dev`/`source_ino` when `source_known`. kOther for
// anything else, a target that does not open included.
TargetIs LookAt(std::string_view target, std::string_view bytes, bool source_known,
                uint64_t source_dev, uint64_t source_ino, std::vector<char>& buffer,
                dosfs::File* file) {
  auto opened = dosfs::File::Open(target, dosfs::OpenMode::kReadOnly);  // a regular file only
  if (!opened.ok()) return TargetIs::kOther;
  if (source_known) {
    struct stat st;
    if (fstat(opened->native_handle(), &st) != 0) return TargetIs::kOther;
    if (static_cast<uint64_t>(st.st_dev) == source_dev &&
        static_cast<uint64_t>(st.st_ino) == source_ino) {
      return TargetIs::kSource;
    }
  }
  // Each read asks for one byte more than is left to compare: a read that
  // gives less has met the end of the file, so a file of the same length ends
  // exactly where `bytes` do, with no further call.
  size_t at = 0;
  for (;;) {
    const size_t want = std::min(buffer.size(), bytes.size() - at + 1);
    auto got = opened->Read(buffer.data(), want);
    if (!got.ok() || got.value() > bytes.size() - at) return TargetIs::kOther;
    if (std::memcmp(buffer.data(), bytes.data() + at, got.value()) != 0) return TargetIs::kOther;
    at += got.value();
    if (got.value() < want) break;
  }
  if (at != bytes.size()) return TargetIs::kOther;
  *file = std::move(opened.value());
  return TargetIs::kSame;
}

}  // namespace

int CopyFile(std::string_view source, std::string_view target) {
  if (!dosfs::Exists(source) || dosfs::IsDirectory(source)) return dosfs::kFileNotFound;
  auto bytes = dosfs::ReadWholeFile(source);
  if (!bytes.ok()) return bytes.error();
  if (Refused(source, target)) return dosfs::kAccessDenied;
  int rc = 0;
  dosfs::ReplacementFile out = BeginCopy(bytes.value(), target, &rc);
  return rc != 0 ? rc : out.Commit(dosfs::DirectorySync::kByCaller);
}

CopyBatch::CopyBatch(std::string_view source, std::string_view bytes, size_t window, Done done)
    : source_(source),
      bytes_(bytes),
      // A target of the bytes' length is read whole in one call, and its end
      // seen with it (up to a size where pieces cost nothing beside the rest).
      compared_(std::min<size_t>(bytes.size() + 1, size_t{1} << 22)),
      window_(window),
      done_(std::move(done)) {
  // The source's identity, once: a target that opens as a regular file is
  // then told from it by its own descriptor, with no look-up of either name.
  struct stat st;
  if (stat(dosfs::ResolvePath(source_).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    source_known_ = true;
    source_dev_ = static_cast<uint64_t>(st.st_dev);
    source_ino_ = static_cast<uint64_t>(st.st_ino);
  }
}

void CopyBatch::Add(const std::string& target) {
  if (in_flight_.size() >= window_) CommitOldest();
  Pending p{target, 0, false, {}};
  // A target that opens is told from the source by its descriptor; only one
  // that does not hold the bytes is looked up by name (a directory, a target
  // that does not open). Without the source's identity, names first.
  dosfs::File same;
  TargetIs seen = TargetIs::kSource;
  if (target.find_first_of("*?") == std::string::npos &&
      (source_known_ || !Refused(source_, target))) {
    seen = LookAt(target, bytes_, source_known_, source_dev_, source_ino_, compared_, &same);
  }
  if (seen == TargetIs::kSource ||
      (seen == TargetIs::kOther && source_known_ && Refused(source_, target))) {
    p.rc = dosfs::kAccessDenied;
  } else if (seen == TargetIs::kSame) {
    // Between two builds most nodes' pointers are unchanged: such a target
    // is left as it stands, and reaches the disk with Finish's sync.
    p.unchanged = true;
    if (!unchanged_.is_open())
      unchanged_ = std::move(same);
    else
      (void)same.Close();  // only read
  } else {
    p.file = BeginCopy(bytes_, target, &p.rc);
    // Out of descriptors because of the copies in flight: fewer of them.
    while (p.rc == dosfs::kTooManyOpenFiles && !in_flight_.empty()) {
      window_ = std::max<size_t>(1, in_flight_.size() - 1);
      CommitOldest();
      p.file = BeginCopy(bytes_, target, &p.rc);
    }
    if (p.rc == 0) p.file.StartWriteback();
  }
  in_flight_.push_back(std::move(p));
}

int CopyBatch::Finish() {
  while (!in_flight_.empty()) CommitOldest();
  if (!unchanged_.is_open()) return 0;
  // One sync of the file system for all of them: a file's own sync would
  // wait for the device even when the file has nothing left to write.
  int rc = ::syncfs(unchanged_.native_handle()) == 0
               ? 0
               : dosfs::DosErrorFromErrno(errno, dosfs::IoDirection::kWrite);
  (void)unchanged_.Close();  // only read
  return rc;
}

void CopyBatch::CommitOldest() {
  Pending p = std::move(in_flight_.front());
  in_flight_.pop_front();
  const int rc = p.rc != 0 || p.unchanged ? p.rc : p.file.Commit(dosfs::DirectorySync::kByCaller);
  Report(p.target, rc);
}

void CopyBatch::Report(const std::string& target, int rc) {
  if (rc != 0) failed_ += 1;
  done_(target, rc);
}

size_t CopyWindowForOpenFiles(size_t wanted) {
  // Descriptors the run opens beside the copies: the check of an unchanged
  // target, the directory's sync, the log, with room to spare.
  constexpr size_t kBeside = 8;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  size_t open_now = 0;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(fds)) {
      if (entry->d_name[0] != '.') open_now += 1;
    }
    closedir(fds);
    open_now -= 1;  // the listing's own
  } else {
    open_now = 3;
  }
  const size_t room = static_cast<size_t>(limit.rlim_cur);
  if (room <= open_now + kBeside + 1) return 1;
  return std::clamp<size_t>(room - open_now - kBeside, 1, wanted);
}

}  // namespace qp
