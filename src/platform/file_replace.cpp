#include "platform/file_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "platform/diagnostics.h"
#include "platform/dosfs.h"
#include "platform/dosfs_internal.h"
#include "platform/fault_injection.h"
#include "platform/host_calls.h"

namespace qp::dosfs {
namespace {

using faults::Op;
using internal::DirSnapshot;
using internal::ErrorFor;
using internal::HostDirName;
using internal::NoteOwnChange;
using internal::SnapshotDirOf;

constexpr std::string_view kTempPrefix = "QP";
constexpr std::string_view kTempSuffix = ".$$$";

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The process id in a temporary file name "QP<pid>_<n>.$$$", or 0.
pid_t TempOwner(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return 0;
  name.remove_prefix(kTempPrefix.size());
  name.remove_suffix(kTempSuffix.size());
  const size_t underscore = name.find('_');
  if (underscore == std::string_view::npos || underscore > 9) return 0;
  if (!AllDigits(name.substr(0, underscore)) || !AllDigits(name.substr(underscore + 1))) return 0;
  return static_cast<pid_t>(std::atol(std::string(name.substr(0, underscore)).c_str()));
}

// Removes the temporary files that processes no longer running left in `dir`
// (killed before their rename). Each directory is looked at once per process,
// which keeps a run that replaces thousands of files in one directory cheap.
void RemoveStaleTemps(const std::string& dir) {
  const char* dir_path = dir.empty() ? "." : dir.c_str();
  struct stat st;
  if (stat(dir_path, &st) != 0) return;
  static std::mutex mutex;
  static auto* seen = new std::set<std::pair<dev_t, ino_t>>;
  {
    std::lock_guard lock(mutex);
    if (!seen->insert({st.st_dev, st.st_ino}).second) return;
  }
  DIR* d = opendir(dir_path);
  if (d == nullptr) return;
  const pid_t self = getpid();
  while (dirent* e = readdir(d)) {
    const pid_t owner = TempOwner(e->d_name);
    if (owner <= 0 || owner == self) continue;
    if (kill(owner, 0) == 0 || errno != ESRCH) continue;  // still running (or not ours to ask)
    const std::string path = dir.empty() ? std::string(e->d_name) : dir + "/" + e->d_name;
    const DirSnapshot before = SnapshotDirOf(path);
    if (Host().Unlink(path.c_str()) == 0) NoteOwnChange(path, false, before);
  }
  closedir(d);
}

int SyncHostDirectory(const std::string& dir) {
  const char* path = dir.empty() ? "." : dir.c_str();
  int fd =
      RetryOnInterrupt([&] { return Host().Open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
  if (fd < 0) return DosErrorFromErrno(errno, IoDirection::kWrite);
  int rc = 0;
  // EINVAL: the file system has nothing to sync for a directory.
  if (RetryOnInterrupt([&] { return Host().Fsync(fd); }) != 0 && errno != EINVAL) {
    rc = DosErrorFromErrno(errno, IoDirection::kWrite);
  }
  Host().Close(fd);
  return rc;
}

// The file a replacement of `host` must put in place: a symbolic link's final
// target (so that the link stays a link), else `host` itself.
std::string FinalTarget(const std::string& host) {
  struct stat st;
  if (lstat(host.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return host;
  char real[PATH_MAX];
  return realpath(host.c_str(), real) != nullptr ? std::string(real) : host;
}

int WriteAll(int fd, const void* buffer, size_t n) {
  const char* p = static_cast<const char*>(buffer);
  while (n > 0) {
    ssize_t put = Host().Write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return DosErrorFromErrno(errno, IoDirection::kWrite);
    if (put == 0) return kDiskWriteError;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return 0;
}

}  // namespace

ReplacementFile::~ReplacementFile() { Abandon(); }

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      written_(other.written_) {}

ReplacementFile& ReplacementFile::operator=(ReplacementFile&& other) noexcept {
  if (this != &other) {
    Abandon();
    fd_ = std::exchange(other.fd_, -1);
    target_ = std::move(other.target_);
    temp_ = std::move(other.temp_);
    written_ = other.written_;
  }
  return *this;
}

void ReplacementFile::Abandon() {
  if (fd_ < 0) return;
  Host().Close(fd_);
  fd_ = -1;
  if (!temp_.empty()) RemoveTemp();
}

void ReplacementFile::RemoveTemp() {
  const DirSnapshot before = SnapshotDirOf(temp_);
  if (RetryOnInterrupt([&] { return Host().Unlink(temp_.c_str()); }) == 0) {
    NoteOwnChange(temp_, false, before);
  }
}

Result<ReplacementFile> ReplacementFile::Begin(std::string_view dos_path) {
  using R = Result<ReplacementFile>;
  if (int fault = faults::Check(Op::kCreate)) return R::Error(fault);
  ReplacementFile r;
  r.target_ = FinalTarget(ResolvePath(dos_path));
  struct stat st;
  // As a create: only a regular file is replaced; a directory, a FIFO or a
  // device in the way is access denied (a FIFO would block the writer).
  if (stat(r.target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return R::Error(kAccessDenied);
  const std::string dir = HostDirName(r.target_);
  RemoveStaleTemps(dir);
  // Each change to the directory (the temporary file made, renamed over the
  // target or removed) is applied to its cached listing with the directory as
  // it was just before that change, so that the listing stays trusted however
  // many replacements in the directory are in flight at once.
  const DirSnapshot before_create = SnapshotDirOf(r.target_);

  static std::atomic<unsigned> counter{0};
  const std::string name = std::string(kTempPrefix) + std::to_string(getpid()) + "_" +
                           std::to_string(counter++) + std::string(kTempSuffix);
  r.temp_ = dir.empty() ? name : (dir == "/" ? "/" + name : dir + "/" + name);
  r.fd_ = RetryOnInterrupt(
      [&] { return Host().Open(r.temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
  if (r.fd_ < 0) {
    const int e = errno;
    r.temp_.clear();
    // A directory the user may not write, holding a file the user may: the
    // file is rewritten in place.
    if (e == EACCES || e == EPERM) {
      r.fd_ =
          RetryOnInterrupt([&] { return Host().Open(r.target_.c_str(), O_WRONLY | O_CLOEXEC, 0); });
      if (r.fd_ >= 0) return r;
    }
    diagnostics::ReportHostError("", r.target_, e);
    return R::Error(ErrorFor(e, IoDirection::kOther, r.target_));
  }
  NoteOwnChange(r.temp_, true, before_create);
  if (stat(r.target_.c_str(), &st) == 0) {
    // Owner first: a change of owner clears the set-id bits that the mode
    // then puts back. Either may be refused to a user who does not own it.
    (void)!fchown(r.fd_, st.st_uid, st.st_gid);
    (void)fchmod(r.fd_, st.st_mode & 07777);
  }
  return r;
}

int ReplacementFile::Write(const void* buffer, size_t n) {
  if (fd_ < 0) return kBadHandle;
  if (int fault = faults::Check(Op::kWrite)) return fault;
  int rc = WriteAll(fd_, buffer, n);
  if (rc != 0) diagnostics::ReportHostError("", target_, errno);
  if (rc == 0) written_ += static_cast<int64_t>(n);
  return rc;
}

void ReplacementFile::StartWriteback() {
  // Only a hint: a failure shows in Commit's sync.
  if (fd_ >= 0) (void)sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

int ReplacementFile::Commit(DirectorySync sync) {
  if (fd_ < 0) return kBadHandle;
  int rc = 0;
  // In place, the old contents beyond the new end go now.
  if (temp_.empty() &&
      RetryOnInterrupt([&] { return Host().Ftruncate(fd_, static_cast<off_t>(written_)); }) != 0) {
    rc = DosErrorFromErrno(errno, IoDirection::kWrite);
  }
  if (rc == 0 && RetryOnInterrupt([&] { return Host().Fsync(fd_); }) != 0 && errno != EINVAL) {
    diagnostics::ReportHostError("", target_, errno);
    rc = DosErrorFromErrno(errno, IoDirection::kWrite);
  }
  const int close_fault = faults::Check(Op::kClose);
  if (Host().Close(fd_) != 0 && rc == 0) rc = DosErrorFromErrno(errno, IoDirection::kWrite);
  fd_ = -1;
  if (rc == 0) rc = close_fault;
  if (temp_.empty()) return rc;

  if (rc == 0) rc = faults::Check(Op::kRename);
  const DirSnapshot before_rename = SnapshotDirOf(target_);
  if (rc == 0 &&
      RetryOnInterrupt([&] { return Host().Rename(temp_.c_str(), target_.c_str()); }) != 0) {
    diagnostics::ReportHostError("", target_, errno);
    rc = ErrorFor(errno, IoDirection::kOther, target_);
  }
  if (rc != 0) {
    RemoveTemp();
    return rc;
  }
  NoteOwnChange(temp_, false, before_rename);
  NoteOwnChange(target_, true, SnapshotDirOf(target_));
  return sync == DirectorySync::kNow ? SyncHostDirectory(HostDirName(target_)) : 0;
}

bool HoldsDurably(std::string_view dos_path, std::string_view bytes) {
  // Only a regular file opens (a device or a FIFO could have effects of its
  // own), and one of another length differs at no cost.
  auto file = File::Open(dos_path, OpenMode::kReadOnly);
  if (!file.ok()) return false;
  auto size = file->Size();
  if (!size.ok() || static_cast<uint64_t>(size.value()) != bytes.size()) return false;
  // Compared a piece at a time: a file that differs mostly does so early.
  char buffer[65536];
  for (size_t at = 0; at < bytes.size();) {
    auto got = file->Read(buffer, std::min(sizeof buffer, bytes.size() - at));
    if (!got.ok() || got.value() == 0) return false;  // unreadable, or cut meanwhile
    if (std::memcmp(buffer, bytes.data() + at, got.value()) != 0) return false;
    at += got.value();
  }
  char extra;
  auto more = file->Read(&extra, 1);
  if (!more.ok() || more.value() != 0) return false;  // grown meanwhile
  return file->DataSync() == 0;
}

int ReplaceFile(std::string_view dos_path, std::string_view bytes) {
  auto file = ReplacementFile::Begin(dos_path);
  if (!file.ok()) return file.error();
  if (int rc = file->Write(bytes); rc != 0) return rc;
  return file->Commit();
}

int SyncDirectoryOf(std::string_view dos_path) {
  return SyncHostDirectory(HostDirName(ResolvePath(dos_path)));
}

int RenameOver(std::string_view from_dos_path, std::string_view to_dos_path) {
  if (int fault = faults::Check(Op::kRename)) return fault;
  const std::string from = ResolvePath(from_dos_path);
  const std::string to = ResolvePath(to_dos_path);
  const DirSnapshot before = SnapshotDirOf(to);
  if (RetryOnInterrupt([&] { return Host().Rename(from.c_str(), to.c_str()); }) != 0) {
    return ErrorFor(errno, IoDirection::kOther, from);
  }
  NoteOwnChange(from, false, before);
  NoteOwnChange(to, true, SnapshotDirOf(to));
  return SyncHostDirectory(HostDirName(to));
}

}  // namespace qp::dosfs
