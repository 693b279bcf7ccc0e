#include "platform/dosfs.h"

#include "platform/diagnostics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/coding.h"
#include "platform/dosfs_internal.h"
#include "platform/fault_injection.h"
#include "platform/host_calls.h"
#include "platform/mutex.h"

namespace qp::dosfs {
namespace {

using faults::Op;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// The directory part of a host path ("" for the current directory).
std::string HostDirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// ---------------------------------------------------------------------------
// Directory listing cache for the case-insensitive component match. A listing
// is keyed by the directory's device and inode and trusted while its mtime is
// unchanged. A listing read within a moment of the directory's last change is
// not trusted (the mtime clock is coarse), unless the program keeps it current
// itself: our own create, rename and delete are applied to the cached listing,
// and when the listing matched the directory just before that change, it
// still matches after it and stays trusted. A run that rewrites a file per
// node so never reads the whole directory again after each one.

struct DirKey {
  dev_t dev;
  ino_t ino;
  bool operator<(const DirKey& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
  bool operator==(const DirKey& o) const { return dev == o.dev && ino == o.ino; }
};

struct Listing {
  timespec mtime{};
  bool trusted = false;
  // UPPER -> the names on the disk that upper-case to it, smallest first, so
  // that the choice among names differing only in case is stable.
  std::unordered_map<std::string, std::vector<std::string>> by_upper;

  void Add(const std::string& name) {
    std::vector<std::string>& names = by_upper[UpperCase(name)];
    auto pos = std::lower_bound(names.begin(), names.end(), name);
    if (pos == names.end() || *pos != name) names.insert(pos, name);
  }
  void Remove(const std::string& name) {
    auto it = by_upper.find(UpperCase(name));
    if (it == by_upper.end()) return;
    std::vector<std::string>& names = it->second;
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
    if (names.empty()) by_upper.erase(it);
  }
};

// The host directory a DOS directory prefix resolved to last, so that the
// files of one directory (a message base and its index, conference after
// conference) do not walk every component again. Checked against the
// directory's identity before use; our own directory changes forget it.
struct ResolvedDir {
  std::string dos_prefix;  // as given, up to and including the last separator
  std::string drive_root;  // the drive mapping it was resolved under
  std::string host_dir;
  DirKey key{};
};

struct DirCache {
  std::mutex mutex;
  std::map<DirKey, Listing> listings;
  ResolvedDir last_dir;
  uint64_t listing_reads = 0;
};

DirCache& Cache() {
  static DirCache* cache = new DirCache;
  return *cache;
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Finds the entry of `dir` (a host path, "" = current directory) whose name
// equals `name` ignoring case. Exact matches are preferred by the caller.
bool FindIgnoringCase(const std::string& dir, std::string_view name, std::string* found) {
  const char* dir_path = dir.empty() ? "." : dir.c_str();
  struct stat st;
  if (stat(dir_path, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  DirKey key{st.st_dev, st.st_ino};
  std::string upper = UpperCase(name);

  DirCache& cache = Cache();
  std::lock_guard lock(cache.mutex);
  auto it = cache.listings.find(key);
  if (it == cache.listings.end() || !it->second.trusted ||
      !SameTime(it->second.mtime, st.st_mtim)) {
    DIR* d = opendir(dir_path);
    if (d == nullptr) return false;
    ++cache.listing_reads;
    Listing listing;
    listing.mtime = st.st_mtim;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      listing.Add(n);
    }
    closedir(d);
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    listing.trusted = now.tv_sec > st.st_mtim.tv_sec + 2;
    it = cache.listings.insert_or_assign(key, std::move(listing)).first;
  }
  auto hit = it->second.by_upper.find(upper);
  if (hit == it->second.by_upper.end()) return false;
  *found = hit->second.front();
  return true;
}

// The state of a directory just before one of our own changes to it.
struct DirBefore {
  bool known = false;
  DirKey key{};
  timespec mtime{};
};

DirBefore StatDirOf(const std::string& host_path) {
  std::string dir = HostDirName(host_path);
  struct stat st;
  DirBefore before;
  if (stat(dir.empty() ? "." : dir.c_str(), &st) != 0) return before;
  before.known = true;
  before.key = DirKey{st.st_dev, st.st_ino};
  before.mtime = st.st_mtim;
  return before;
}

std::string BaseName(const std::string& host_path) {
  size_t slash = host_path.rfind('/');
  return slash == std::string::npos ? host_path : host_path.substr(slash + 1);
}

// Applies our own new or removed entry `host_path` to the cached listing of
// its directory. `before` is the directory as it was just before the change:
// a listing that matched it is still complete afterwards and stays trusted;
// any other listing is left to be checked against the directory's mtime.
void NoteOwnChange(const std::string& host_path, bool added, const DirBefore& before) {
  DirBefore after = StatDirOf(host_path);
  DirCache& cache = Cache();
  std::lock_guard lock(cache.mutex);
  cache.last_dir = ResolvedDir{};
  if (!after.known) return;
  auto it = cache.listings.find(after.key);
  if (it == cache.listings.end()) return;
  Listing& listing = it->second;
  const bool was_current =
      before.known && before.key == after.key && SameTime(listing.mtime, before.mtime);
  if (added) {
    listing.Add(BaseName(host_path));
  } else {
    listing.Remove(BaseName(host_path));
  }
  if (was_current) {
    listing.mtime = after.mtime;
    listing.trusted = true;
  }
}

// DOS: a missing file in an existing directory is 2, a missing directory 3.
int NotFoundError(const std::string& host_path) {
  std::string dir = HostDirName(host_path);
  struct stat st;
  if (dir.empty() || (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return kFileNotFound;
  return kPathNotFound;
}

int ErrorFor(int host_errno, IoDirection direction, const std::string& host_path) {
  if (host_errno == ENOENT) return NotFoundError(host_path);
  return DosErrorFromErrno(host_errno, direction);
}

// Opens a host file without blocking, so that a FIFO with no peer does not
// hold the program in open(), and keeps it only when `accept` takes its type
// (else 5, as DOS refuses a directory); the descriptor then blocks as usual
// (a regular file's reads and writes never wait on the flag: it stays).
template <typename Accept>
Result<int> OpenHostFile(const std::string& host, int flags, Accept accept) {
  const int fd = RetryOnInterrupt(
      [&] { return Host().Open(host.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0666); });
  if (fd < 0) {
    // Opening an existing file only to read it reads the disk; else EIO is
    // a failed write of the directory.
    const bool reads = (flags & (O_ACCMODE | O_CREAT)) == O_RDONLY;
    return Result<int>::Error(
        ErrorFor(errno, reads ? IoDirection::kRead : IoDirection::kOther, host));
  }
  struct stat st;
  if (Host().Fstat(fd, &st) != 0 || !accept(st.st_mode) ||
      (!S_ISREG(st.st_mode) && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)) {
    Host().Close(fd);
    return Result<int>::Error(kAccessDenied);
  }
  return fd;
}

struct Drives {
  Mutex mutex;
  std::optional<DriveMap> map QP_GUARDED_BY(mutex);
};

Drives& TheDrives() {
  static Drives* drives = new Drives;  // never destroyed: used from exit paths
  return *drives;
}

std::string DriveMapping(char drive) {
  Drives& drives = TheDrives();
  MutexLock lock(drives.mutex);
  if (!drives.map) drives.map = DriveMap::FromEnvironment(Environment::FromHost());
  return drives.map->Root(drive);
}

}  // namespace

DriveMap DriveMap::FromEnvironment(const Environment& env) {
  DriveMap map;
  for (char drive = 'A'; drive <= 'Z'; ++drive) {
    map.roots_[drive - 'A'] = env.GetOr(std::string("QP_DRIVE_") + drive);
  }
  return map;
}

const std::string& DriveMap::Root(char drive) const { return roots_[UpperCase(drive) - 'A']; }

void SetDrives(std::optional<DriveMap> drives) {
  Drives& d = TheDrives();
  MutexLock lock(d.mutex);
  d.map = std::move(drives);
}

namespace internal {

std::string HostDirName(const std::string& path) { return dosfs::HostDirName(path); }

DirSnapshot SnapshotDirOf(const std::string& host_path) {
  const DirBefore before = StatDirOf(host_path);
  return {before.known, static_cast<uint64_t>(before.key.dev),
          static_cast<uint64_t>(before.key.ino), before.mtime};
}

void NoteOwnChange(const std::string& host_path, bool added, const DirSnapshot& before) {
  DirBefore b;
  b.known = before.known;
  b.key = DirKey{static_cast<dev_t>(before.dev), static_cast<ino_t>(before.ino)};
  b.mtime = before.mtime;
  dosfs::NoteOwnChange(host_path, added, b);
}

int ErrorFor(int host_errno, IoDirection direction, const std::string& host_path) {
  return dosfs::ErrorFor(host_errno, direction, host_path);
}

}  // namespace internal

int DosErrorFromErrno(int host_errno, IoDirection direction) {
  switch (host_errno) {
    case 0:
      return 0;
    case ENOENT:
      return kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kPathNotFound;
    case EMFILE:
    case ENFILE:
      return kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
      return kAccessDenied;
    case EBADF:
      return kBadHandle;
    case EXDEV:
      return kNotSameDevice;
    case ENOSPC:
    case EDQUOT:
      return kDiskWriteError;
    case EIO:
      // Only a read is a read error: a failed write, sync, close or change of
      // a directory (create, rename, delete) is a write error.
      return direction == IoDirection::kRead ? kDiskReadError : kDiskWriteError;
    default:
      break;
  }
  switch (direction) {
    case IoDirection::kRead:
      return kDiskReadError;
    case IoDirection::kWrite:
      return kDiskWriteError;
    case IoDirection::kOther:
      break;
  }
  return kAccessDenied;
}

namespace {

// Names kept among their letter-case twins (KeepFirstOfCaseTwins), by their
// directory and upper-cased name. Guarded by the cache's mutex.
std::atomic<bool> g_twins_kept{false};
std::map<std::pair<DirKey, std::string>, std::string>& KeptTwins() {
  static auto* kept = new std::map<std::pair<DirKey, std::string>, std::string>;
  return *kept;
}

bool KeptTwin(const std::string& dir, std::string_view component, std::string* name) {
  if (!g_twins_kept.load(std::memory_order_relaxed)) return false;
  struct stat st;
  if (stat(dir.empty() ? "." : dir.c_str(), &st) != 0) return false;
  std::lock_guard lock(Cache().mutex);
  auto it = KeptTwins().find({DirKey{st.st_dev, st.st_ino}, UpperCase(component)});
  if (it == KeptTwins().end()) return false;
  *name = it->second;
  return true;
}

// The last component's look on the disk, when its exact name was found
// there: what lstat said of it.
struct LastLook {
  bool exact = false;
  struct stat st {};
};

// Walks the components of `rest` down from the host directory `host` ("" =
// current directory), matching each against the disk. *all_exist tells
// whether every component was found; *last (when given) the last one's look.
std::string ResolveComponents(std::string host, std::string_view rest, bool* all_exist,
                              LastLook* last = nullptr) {
  bool parent_exists = true;
  while (!rest.empty()) {
    size_t n = 0;
    while (n < rest.size() && !IsSeparator(rest[n])) ++n;
    std::string_view component = rest.substr(0, n);
    rest.remove_prefix(n);
    while (!rest.empty() && IsSeparator(rest[0])) rest.remove_prefix(1);
    if (component.empty()) continue;

    if (last != nullptr) last->exact = false;
    std::string candidate = JoinPath(host, component);
    if (parent_exists && component != "." && component != "..") {
      struct stat st;
      std::string found;
      if (KeptTwin(host, component, &found)) {
        candidate = JoinPath(host, found);
      } else if (lstat(candidate.c_str(), &st) == 0) {
        // exact name exists
        if (last != nullptr) {
          last->exact = true;
          last->st = st;
        }
      } else if (FindIgnoringCase(host, component, &found)) {
        candidate = JoinPath(host, found);
      } else {
        parent_exists = false;  // below a missing component nothing can match
      }
    }
    host = std::move(candidate);
  }
  *all_exist = parent_exists;
  return host;
}

// The directory the remembered prefix resolved to, when `dos_prefix` under
// `drive_root` is that prefix and the directory is still the same one.
bool RememberedDir(std::string_view dos_prefix, const std::string& drive_root,
                   std::string* host_dir) {
  DirCache& cache = Cache();
  std::unique_lock lock(cache.mutex);
  const ResolvedDir& last = cache.last_dir;
  if (last.host_dir.empty() || last.dos_prefix != dos_prefix || last.drive_root != drive_root) {
    return false;
  }
  std::string dir = last.host_dir;
  const DirKey key = last.key;
  lock.unlock();
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      !(DirKey{st.st_dev, st.st_ino} == key)) {
    return false;
  }
  *host_dir = std::move(dir);
  return true;
}

void RememberDir(std::string_view dos_prefix, const std::string& drive_root,
                 const std::string& host_dir) {
  struct stat st;
  if (stat(host_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  DirCache& cache = Cache();
  std::lock_guard lock(cache.mutex);
  cache.last_dir =
      ResolvedDir{std::string(dos_prefix), drive_root, host_dir, DirKey{st.st_dev, st.st_ino}};
}

}  // namespace

uint64_t DirectoryListingReads() {
  DirCache& cache = Cache();
  std::lock_guard lock(cache.mutex);
  return cache.listing_reads;
}

namespace {

// ResolvePath, telling also the last component's look on the disk.
std::string ResolvePathLooking(std::string_view dos_path, LastLook* last) {
  std::string base;  // "" = current directory
  std::string_view rest = dos_path;
  if (rest.size() >= 2 && rest[1] == ':' &&
      ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'))) {
    base = DriveMapping(rest[0]);
    if (base.empty()) base = "/";
    rest.remove_prefix(2);
  } else if (!rest.empty() && IsSeparator(rest[0])) {
    base = "/";
  }

  // The directory part of a path from a fixed root (a drive or "/") is
  // remembered, so the next file in the same directory checks only that
  // directory and its own name. Relative paths depend on the current
  // directory and are walked each time.
  size_t cut = rest.size();
  while (cut > 0 && !IsSeparator(rest[cut - 1])) --cut;
  const std::string_view prefix = rest.substr(0, cut);
  const bool memo = !base.empty() && !prefix.empty();
  std::string host;
  bool all_exist = true;
  if (memo && RememberedDir(prefix, base, &host)) {
    host = ResolveComponents(std::move(host), rest.substr(cut), &all_exist, last);
  } else if (memo) {
    host = ResolveComponents(base, prefix, &all_exist, last);
    if (all_exist) RememberDir(prefix, base, host);
    host = ResolveComponents(std::move(host), rest.substr(cut), &all_exist, last);
  } else {
    host = ResolveComponents(base, rest, &all_exist, last);
  }
  if (host.empty()) {
    if (last != nullptr) last->exact = false;
    return std::string(".");
  }
  return host;
}

// stat of the file `dos_path` names: from the look the resolution took when
// that was of the file itself (not a link to follow).
bool StatOf(std::string_view dos_path, struct stat* st) {
  LastLook last;
  const std::string host = ResolvePathLooking(dos_path, &last);
  if (last.exact && !S_ISLNK(last.st.st_mode)) {
    *st = last.st;
    return true;
  }
  return stat(host.c_str(), st) == 0;
}

}  // namespace

std::string ResolvePath(std::string_view dos_path) { return ResolvePathLooking(dos_path, nullptr); }

// ---------------------------------------------------------------------------
// File

File::~File() {
  if (fd_ >= 0) Host().Close(fd_);
}

File::File(File&& other) noexcept : fd_(other.fd_), host_path_(std::move(other.host_path_)) {
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) Host().Close(fd_);
    fd_ = other.fd_;
    host_path_ = std::move(other.host_path_);
    other.fd_ = -1;
  }
  return *this;
}

Result<File> File::Open(std::string_view dos_path, OpenMode mode) {
  if (int fault = faults::Check(Op::kOpen)) return Result<File>::Error(fault);
  std::string host = ResolvePath(dos_path);
  int flags = mode == OpenMode::kReadOnly    ? O_RDONLY
              : mode == OpenMode::kWriteOnly ? O_WRONLY
                                             : O_RDWR;
  // Anything but a regular file (a directory, FIFO, socket or device) cannot
  // be opened as an input, as on DOS.
  errno = 0;
  auto fd = OpenHostFile(host, flags, [](mode_t m) { return S_ISREG(m); });
  if (!fd.ok()) diagnostics::NoteHostError(dos_path, host, errno);
  if (!fd.ok()) return Result<File>::Error(fd.error());
  File f;
  f.fd_ = fd.value();
  f.host_path_ = std::move(host);
  return f;
}

Result<File> OpenShared(std::string_view dos_path) {
  auto file = File::Open(dos_path, OpenMode::kReadWrite);
  if (!file.ok() && file.error() == kAccessDenied) return File::Open(dos_path, OpenMode::kReadOnly);
  return file;
}

Result<File> File::Create(std::string_view dos_path) {
  if (int fault = faults::Check(Op::kCreate)) return Result<File>::Error(fault);
  std::string host = ResolvePath(dos_path);
  const DirBefore before = StatDirOf(host);
  // A FIFO or socket in the place of an output would take the bytes without
  // keeping them, or block once its buffer is full; a device (/dev/null) is
  // written as DOS writes to NUL.
  errno = 0;
  auto fd = OpenHostFile(host, O_RDWR | O_CREAT | O_TRUNC,
                         [](mode_t m) { return !S_ISFIFO(m) && !S_ISSOCK(m) && !S_ISDIR(m); });
  if (!fd.ok()) diagnostics::ReportHostError(dos_path, host, errno == 0 ? EISDIR : errno);
  if (!fd.ok()) return Result<File>::Error(fd.error());
  NoteOwnChange(host, true, before);
  File f;
  f.fd_ = fd.value();
  f.host_path_ = std::move(host);
  return f;
}

Result<File> File::OpenAppend(std::string_view dos_path) {
  std::string host = ResolvePath(dos_path);
  struct stat st;
  bool exists = stat(host.c_str(), &st) == 0;
  if (int fault = faults::Check(exists ? Op::kOpen : Op::kCreate)) {
    return Result<File>::Error(fault);
  }
  if (exists && S_ISDIR(st.st_mode)) return Result<File>::Error(kAccessDenied);
  const DirBefore before = exists ? DirBefore{} : StatDirOf(host);
  int fd = RetryOnInterrupt(
      [&] { return Host().Open(host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666); });
  if (fd < 0) diagnostics::ReportHostError(dos_path, host, errno);
  if (fd < 0) return Result<File>::Error(ErrorFor(errno, IoDirection::kOther, host));
  if (!exists) NoteOwnChange(host, true, before);
  if (Host().Lseek(fd, 0, SEEK_END) < 0) {
    int e = errno;
    Host().Close(fd);
    return Result<File>::Error(DosErrorFromErrno(e));
  }
  File f;
  f.fd_ = fd;
  f.host_path_ = std::move(host);
  return f;
}

// A failed read's DOS error, noted for the report a failing program gives.
Result<size_t> File::ReadFailure(int error) const {
  // EBADF on an open handle: not opened for reading.
  if (error == EBADF) return Result<size_t>::Error(kAccessDenied);
  diagnostics::NoteHostError("", host_path_, error);
  return Result<size_t>::Error(DosErrorFromErrno(error, IoDirection::kRead));
}

Result<size_t> File::Read(void* buffer, size_t n) {
  if (fd_ < 0) return Result<size_t>::Error(kBadHandle);
  if (int fault = faults::Check(Op::kRead)) return Result<size_t>::Error(fault);
  const ssize_t got = RetryOnInterrupt([&] { return Host().Read(fd_, buffer, n); });
  if (got >= 0) return static_cast<size_t>(got);
  return ReadFailure(errno);
}

int File::Write(const void* buffer, size_t n) {
  if (fd_ < 0) return kBadHandle;
  if (int fault = faults::Check(Op::kWrite)) return fault;
  const char* p = static_cast<const char*>(buffer);
  while (n > 0) {
    ssize_t put = Host().Write(fd_, p, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF) return kAccessDenied;  // not opened for writing
      diagnostics::ReportHostError("", host_path_, errno);
      return DosErrorFromErrno(errno, IoDirection::kWrite);
    }
    if (put == 0) return kDiskWriteError;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return 0;
}

Result<size_t> File::ReadAt(int64_t offset, void* buffer, size_t n) {
  if (fd_ < 0) return Result<size_t>::Error(kBadHandle);
  if (int fault = faults::Check(Op::kRead)) return Result<size_t>::Error(fault);
  if (offset < 0) return Result<size_t>::Error(kAccessDenied);
  const ssize_t got =
      RetryOnInterrupt([&] { return Host().Pread(fd_, buffer, n, static_cast<off_t>(offset)); });
  if (got >= 0) return static_cast<size_t>(got);
  return ReadFailure(errno);
}

int File::WriteAt(int64_t offset, const void* buffer, size_t n) {
  if (fd_ < 0) return kBadHandle;
  if (int fault = faults::Check(Op::kWrite)) return fault;
  if (offset < 0) return kAccessDenied;
  const char* p = static_cast<const char*>(buffer);
  while (n > 0) {
    ssize_t put = Host().Pwrite(fd_, p, n, static_cast<off_t>(offset));
    if (put < 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF) return kAccessDenied;
      diagnostics::ReportHostError("", host_path_, errno);
      return DosErrorFromErrno(errno, IoDirection::kWrite);
    }
    if (put == 0) return kDiskWriteError;
    p += put;
    offset += put;
    n -= static_cast<size_t>(put);
  }
  return 0;
}

Result<int64_t> File::Seek(int64_t offset) {
  if (fd_ < 0) return Result<int64_t>::Error(kBadHandle);
  off_t pos = Host().Lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
  if (pos < 0) return Result<int64_t>::Error(DosErrorFromErrno(errno));
  return static_cast<int64_t>(pos);
}

Result<int64_t> File::Tell() {
  if (fd_ < 0) return Result<int64_t>::Error(kBadHandle);
  off_t pos = Host().Lseek(fd_, 0, SEEK_CUR);
  if (pos < 0) return Result<int64_t>::Error(DosErrorFromErrno(errno));
  return static_cast<int64_t>(pos);
}

Result<int64_t> File::Size() {
  if (fd_ < 0) return Result<int64_t>::Error(kBadHandle);
  struct stat st;
  if (Host().Fstat(fd_, &st) != 0) return Result<int64_t>::Error(DosErrorFromErrno(errno));
  return static_cast<int64_t>(st.st_size);
}

int File::Truncate(int64_t size) {
  if (fd_ < 0) return kBadHandle;
  if (int fault = faults::Check(Op::kWrite)) return fault;
  if (RetryOnInterrupt([&] { return Host().Ftruncate(fd_, static_cast<off_t>(size)); }) != 0) {
    return DosErrorFromErrno(errno, IoDirection::kWrite);
  }
  return 0;
}

// Writes are unbuffered: once Write returns, the data is the host's, and it
// survives the end of the program whatever the way.
int File::Flush() { return fd_ < 0 ? kBadHandle : 0; }

int File::Sync() {
  if (fd_ < 0) return kBadHandle;
  // EINVAL: a special file that cannot be synced; nothing to wait for.
  if (RetryOnInterrupt([&] { return Host().Fsync(fd_); }) != 0 && errno != EINVAL) {
    diagnostics::ReportHostError("", host_path_, errno);
    return DosErrorFromErrno(errno, IoDirection::kWrite);
  }
  return 0;
}

int File::DataSync() {
  if (fd_ < 0) return kBadHandle;
  if (RetryOnInterrupt([&] { return Host().Fdatasync(fd_); }) != 0 && errno != EINVAL) {
    diagnostics::ReportHostError("", host_path_, errno);
    return DosErrorFromErrno(errno, IoDirection::kWrite);
  }
  return 0;
}

void File::StartWriteBack(int64_t offset, int64_t length) {
  if (fd_ >= 0) (void)sync_file_range(fd_, offset, length, SYNC_FILE_RANGE_WRITE);
}

int File::Close() {
  if (fd_ < 0) return kBadHandle;
  int fault = faults::Check(Op::kClose);
  // Not retried on EINTR: the descriptor is released whatever close says.
  int rc = Host().Close(fd_);
  int e = errno;
  fd_ = -1;
  if (fault) return fault;
  return rc == 0 ? 0 : DosErrorFromErrno(e, IoDirection::kWrite);
}

// ---------------------------------------------------------------------------
// Directory operations

int Rename(std::string_view from_dos_path, std::string_view to_dos_path) {
  if (int fault = faults::Check(Op::kRename)) return fault;
  std::string from = ResolvePath(from_dos_path);
  std::string to = ResolvePath(to_dos_path);
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) return ErrorFor(errno, IoDirection::kOther, from);
  // DOS never renames over an existing entry.
  if (lstat(to.c_str(), &st) == 0) return kAccessDenied;
  const DirBefore from_before = StatDirOf(from);
  const DirBefore to_before = StatDirOf(to);
  if (RetryOnInterrupt([&] { return Host().Rename(from.c_str(), to.c_str()); }) != 0) {
    diagnostics::ReportHostError(to_dos_path, to, errno);
    return ErrorFor(errno, IoDirection::kOther, to);
  }
  NoteOwnChange(from, false, from_before);
  NoteOwnChange(to, true, to_before);
  return 0;
}

int Delete(std::string_view dos_path) {
  if (int fault = faults::Check(Op::kDelete)) return fault;
  std::string host = ResolvePath(dos_path);
  struct stat st;
  if (lstat(host.c_str(), &st) != 0) return ErrorFor(errno, IoDirection::kOther, host);
  if (S_ISDIR(st.st_mode)) return kAccessDenied;
  const DirBefore before = StatDirOf(host);
  if (RetryOnInterrupt([&] { return Host().Unlink(host.c_str()); }) != 0) {
    return ErrorFor(errno, IoDirection::kOther, host);
  }
  NoteOwnChange(host, false, before);
  return 0;
}

bool Exists(std::string_view dos_path) {
  struct stat st;
  return StatOf(dos_path, &st);
}

bool IsDirectory(std::string_view dos_path) {
  struct stat st;
  return StatOf(dos_path, &st) && S_ISDIR(st.st_mode);
}

bool SameFile(std::string_view dos_path_a, std::string_view dos_path_b) {
  struct stat a, b;
  return stat(ResolvePath(dos_path_a).c_str(), &a) == 0 &&
         stat(ResolvePath(dos_path_b).c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

int MakeDir(std::string_view dos_path) {
  if (int fault = faults::Check(Op::kCreate)) return fault;
  std::string host = ResolvePath(dos_path);
  const DirBefore before = StatDirOf(host);
  if (RetryOnInterrupt([&] { return Host().Mkdir(host.c_str(), 0777); }) != 0) {
    if (errno == EEXIST) return kAccessDenied;
    return ErrorFor(errno, IoDirection::kOther, host);
  }
  NoteOwnChange(host, true, before);
  return 0;
}

Result<int64_t> FileSize(std::string_view dos_path) {
  std::string host = ResolvePath(dos_path);
  struct stat st;
  if (stat(host.c_str(), &st) != 0) {
    return Result<int64_t>::Error(ErrorFor(errno, IoDirection::kOther, host));
  }
  return static_cast<int64_t>(st.st_size);
}

Result<std::string> ReadWholeFile(std::string_view dos_path, size_t max_bytes) {
  auto file = File::Open(dos_path, OpenMode::kReadOnly);
  if (!file.ok()) return Result<std::string>::Error(file.error());
  std::string data;
  char buffer[65536];
  while (data.size() < max_bytes) {
    size_t want = std::min(sizeof(buffer), max_bytes - data.size());
    auto got = file->Read(buffer, want);
    if (!got.ok()) return Result<std::string>::Error(got.error());
    if (got.value() == 0) break;
    data.append(buffer, got.value());
  }
  // Read to the end already: a failed close loses nothing.
  (void)file->Close();
  return data;
}

std::string HostCurrentDir() {
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof(buffer)) == nullptr) return ".";
  return buffer;
}

std::string DosCurrentDir() {
  std::string cwd = HostCurrentDir();
  char best_drive = 0;
  std::string best_root;
  for (char drive = 'A'; drive <= 'Z'; ++drive) {
    std::string mapped = DriveMapping(drive);
    if (mapped.empty()) continue;
    char real[PATH_MAX];
    std::string root = realpath(mapped.c_str(), real) != nullptr ? std::string(real) : mapped;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    bool inside = cwd == root || root == "/" ||
                  (cwd.size() > root.size() && cwd.compare(0, root.size(), root) == 0 &&
                   cwd[root.size()] == '/');
    if (inside && (best_drive == 0 || root.size() > best_root.size())) {
      best_drive = drive;
      best_root = root;
    }
  }
  std::string out;
  std::string rel;
  if (best_drive != 0) {
    out = std::string(1, best_drive) + ":";
    rel = best_root == "/" ? cwd : cwd.substr(best_root.size());
  } else {
    out = "C:";
    rel = cwd;
  }
  if (rel.empty()) rel.push_back('/');
  for (char& c : rel) {
    if (c == '/') c = '\\';
  }
  return out + rel;
}

// ---------------------------------------------------------------------------
// Wildcards and directory search

namespace {

// Matches one part (name or extension) of a pattern against the same part of a
// name. "*" takes the rest; "?" takes one character, or none past the end.
bool PartMatches(std::string_view pattern, std::string_view name) {
  size_t j = 0;
  for (char p : pattern) {
    if (p == '*') return true;
    if (p == '?') {
      if (j < name.size()) ++j;
      continue;
    }
    if (j >= name.size() || UpperCase(p) != UpperCase(name[j])) return false;
    ++j;
  }
  return j == name.size();
}

void SplitExtension(std::string_view s, std::string_view* base, std::string_view* ext) {
  size_t dot = s.rfind('.');
  if (dot == std::string_view::npos) {
    *base = s;
    *ext = {};
  } else {
    *base = s.substr(0, dot);
    *ext = s.substr(dot + 1);
  }
}

}  // namespace

bool IsDosNameCharacter(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 128 || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("_-$!#%&'()@^{}~").find(c) != std::string_view::npos;
}

bool IsDosFileName(std::string_view name) {
  const size_t dot = name.find('.');
  const std::string_view base = name.substr(0, dot);
  const std::string_view ext =
      dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  return std::all_of(base.begin(), base.end(), IsDosNameCharacter) &&
         std::all_of(ext.begin(), ext.end(), IsDosNameCharacter);
}

bool WildcardMatches(std::string_view pattern, std::string_view name) {
  std::string_view pbase, pext, nbase, next;
  SplitExtension(pattern, &pbase, &pext);
  SplitExtension(name, &nbase, &next);
  return PartMatches(pbase, nbase) && PartMatches(pext, next);
}

namespace {

// A search pattern's directory on the host ("." for none) and its mask, the
// last component ("CRC.*" of "C:\PCB\CRC.*").
std::string_view SplitSearchPattern(std::string_view dos_pattern, std::string* dir) {
  size_t cut = dos_pattern.size();
  while (cut > 0 && !IsSeparator(dos_pattern[cut - 1]) && !(cut == 2 && dos_pattern[1] == ':')) {
    --cut;
  }
  const std::string_view dir_part = dos_pattern.substr(0, cut);
  if (dir_part.empty()) {
    *dir = ".";
  } else if (dir_part.size() == 2 && dir_part[1] == ':') {
    *dir = ResolvePath(std::string(dir_part) + "\\");
  } else {
    *dir = ResolvePath(dir_part);
  }
  return dos_pattern.substr(cut);
}

}  // namespace

std::vector<FoundEntry> FindFiles(std::string_view dos_pattern, bool include_directories) {
  std::string dir;
  const std::string_view mask = SplitSearchPattern(dos_pattern, &dir);

  std::vector<FoundEntry> found;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return found;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    // A name no DOS directory could hold ("a.b.nod", "..\OUT.NOD", ".NOD")
    // is not seen: a program would make a target name of it outside 8.3.
    if (!IsDosFileName(n) || !WildcardMatches(mask, n)) continue;
    struct stat st;
    if (stat(JoinPath(dir, n).c_str(), &st) != 0) continue;
    bool is_dir = S_ISDIR(st.st_mode);
    if (is_dir && !include_directories) continue;
    FoundEntry entry;
    entry.name = n;
    entry.dos_name = UpperCase(n);
    entry.size = static_cast<int64_t>(st.st_size);
    entry.is_directory = is_dir;
    found.push_back(std::move(entry));
  }
  closedir(d);
  std::sort(found.begin(), found.end(), [](const FoundEntry& a, const FoundEntry& b) {
    return a.dos_name != b.dos_name ? a.dos_name < b.dos_name : a.name < b.name;
  });
  // Names that differ only in case are one DOS name: the first stands for
  // them, as the path resolution would also pick one of them.
  found.erase(std::unique(found.begin(), found.end(),
                          [](const FoundEntry& a, const FoundEntry& b) {
                            return a.dos_name == b.dos_name;
                          }),
              found.end());
  return found;
}

std::vector<std::vector<std::string>> KeepFirstOfCaseTwins(std::string_view dos_pattern) {
  std::string dir;
  const std::string_view mask = SplitSearchPattern(dos_pattern, &dir);
  std::map<std::string, std::vector<std::string>> by_upper;
  const char* dir_path = dir.c_str();
  struct stat st;
  std::unique_lock lock(Cache().mutex);
  KeptTwins().clear();  // a run keeps the names of its own last look
  g_twins_kept.store(false, std::memory_order_relaxed);
  lock.unlock();
  DIR* d = stat(dir_path, &st) == 0 ? opendir(dir_path) : nullptr;
  if (d == nullptr) return {};
  const DirKey key{st.st_dev, st.st_ino};
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (IsDosFileName(n) && WildcardMatches(mask, n)) by_upper[UpperCase(n)].push_back(n);
  }
  closedir(d);
  std::vector<std::vector<std::string>> twins;
  lock.lock();
  for (auto& [upper, names] : by_upper) {
    if (names.size() < 2) continue;
    std::sort(names.begin(), names.end());
    KeptTwins()[{key, upper}] = names.front();
    g_twins_kept.store(true, std::memory_order_relaxed);
    twins.push_back(std::move(names));
  }
  return twins;
}

// ---------------------------------------------------------------------------
// Text files

bool TextReader::Fill() {
  if (at_end_) return false;
  if (pos_ > 0) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[8192];
  auto got = file_->Read(chunk, sizeof(chunk));
  if (!got.ok()) {
    error_ = got.error();
    at_end_ = true;
    return false;
  }
  if (got.value() == 0) {
    at_end_ = true;
    return false;
  }
  size_t n = got.value();
  const void* ctrl_z = memchr(chunk, 0x1A, n);
  if (ctrl_z != nullptr) {
    n = static_cast<size_t>(static_cast<const char*>(ctrl_z) - chunk);
    at_end_ = true;  // Ctrl-Z ends the file
  }
  buffer_.append(chunk, n);
  return true;
}

bool TextReader::eof() {
  while (pos_ >= buffer_.size()) {
    if (!Fill()) return pos_ >= buffer_.size();
  }
  return false;
}

bool TextReader::ReadLine(std::string* line) {
  line->clear();
  if (error_ != 0) return false;
  bool any = false;
  for (;;) {
    if (pos_ >= buffer_.size() && !Fill()) {
      if (pos_ >= buffer_.size()) return any && error_ == 0;
    }
    while (pos_ < buffer_.size()) {
      char c = buffer_[pos_++];
      if (c == '\n') return true;
      if (c == '\r') {
        if (pos_ >= buffer_.size()) Fill();
        if (pos_ < buffer_.size() && buffer_[pos_] == '\n') ++pos_;
        return true;
      }
      any = true;
      if (line->size() < max_length_) line->push_back(c);
    }
  }
}

void TextWriter::Write(std::string_view text) {
  if (error_ != 0) return;
  pending_.append(text);
  if (pending_.size() >= 8192) (void)Flush();  // a failure sticks in error_
}

void TextWriter::WriteLine(std::string_view text) {
  Write(text);
  Write("\r\n");
}

int TextWriter::Flush() {
  if (error_ != 0) return error_;
  if (pending_.empty()) return 0;
  error_ = file_->Write(pending_);
  pending_.clear();
  return error_;
}

}  // namespace qp::dosfs
