/*
 * Claims a serial device for one process through a lock file holding its pid. Take picks a
 * directory, writes the pid to a temporary file and links that to the name FileName derives from
 * the device. If the name exists, the pid read back decides between refusing and clearing the file
 * for one more try. The lock lasts until the DeviceLock is destroyed.
 */
#include "platform/serial/device_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace qp::serial {

namespace {

constexpr const char* kSystemLockDirs[] = {"/var/lock", "/run/lock"};

std::string PidText(pid_t pid) {
  std::string digits = std::to_string(pid);
  // Pads to ten columns: pid 1234 gives six blanks, the digits and LF. At 11 bytes or more, the
  // text cannot be mistaken for the four-byte binary form in OwnerOf.
  return std::string(digits.size() < 10 ? 10 - digits.size() : 0, ' ') + digits + "\n";
}

// The owner's pid from a lock file (text, or the old binary int form); 0
// when it cannot be read or makes no sense.
pid_t OwnerOf(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[32] = {};
  // One byte less than the zeroed buffer, so strtol always meets a terminator.
  const ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n == static_cast<ssize_t>(sizeof(int))) {
    int binary = 0;
    std::memcpy(&binary, buf, sizeof binary);
    if (binary > 0) return binary;
  }
  if (n <= 0) return 0;
  const long pid = std::strtol(buf, nullptr, 10);
  return pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

// Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but
// belongs to another user.
bool Alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

std::string ChooseDir(const std::string& lock_dir) {
  if (!lock_dir.empty()) return lock_dir;
  for (const char* dir : kSystemLockDirs) {
    if (access(dir, W_OK) == 0) return dir;
  }
  return "";
}

}  // namespace

DeviceLock::~DeviceLock() {
  // The pid is read again so that a forked child, or a lock another process holds by now, leaves
  // the file in place.
  if (OwnerOf(path_) == getpid()) unlink(path_.c_str());
}

std::string DeviceLock::FileName(const std::string& device_path) {
  std::string name = device_path;
  // Resolving symlinks gives an alias and its target the same lock name; /dev/pts/3 becomes
  // LCK..pts_3. An unresolvable path is used as given.
  if (char* real = realpath(device_path.c_str(), nullptr)) {
    name = real;
    std::free(real);
  }
  if (name.starts_with("/dev/")) {
    name.erase(0, 5);
  } else if (const size_t slash = name.rfind('/'); slash != std::string::npos) {
    name.erase(0, slash + 1);
  }
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return "LCK.." + name;
}

DeviceLock::Attempt DeviceLock::Take(const std::string& device_path, const std::string& lock_dir) {
  Attempt attempt;
  const std::string dir = ChooseDir(lock_dir);
  if (dir.empty()) {
    attempt.warning = "no lock taken: neither /var/lock nor /run/lock is writable";
    return attempt;
  }
  const std::string path = dir + "/" + FileName(device_path);
  // Written whole under a name of our own, then linked into place: another
  // program never reads a half-written lock.
  const std::string temp = dir + "/LTMP." + std::to_string(getpid());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    attempt.refusal = "cannot write a lock in " + dir + ": " + std::strerror(errno);
    return attempt;
  }
  const std::string text = PidText(getpid());
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  for (int tries = 0; written && tries < 2; ++tries) {
    // link fails with EEXIST instead of replacing a file, so only one of several competing
    // processes gets the name.
    if (link(temp.c_str(), path.c_str()) == 0) {
      unlink(temp.c_str());
      attempt.lock.reset(new DeviceLock(path));
      return attempt;
    }
    if (errno != EEXIST) break;
    const pid_t owner = OwnerOf(path);
    // An owner of 0, from an unreadable or senseless file, counts as stale too.
    if (owner != 0 && Alive(owner)) {
      unlink(temp.c_str());
      attempt.refusal = "locked by process " + std::to_string(owner) + " (" + path + ")";
      return attempt;
    }
    unlink(path.c_str());  // stale: its process is gone
  }
  // Saved first, since unlink may overwrite errno.
  const int error = errno;
  unlink(temp.c_str());
  attempt.refusal = "cannot take the lock " + path + ": " + std::strerror(error);
  return attempt;
}

}  // namespace qp::serial
