// The lock a program holds on a serial device while it has it open, so that
// a getty, a fax program or a second hub on the same modem keeps off: a
// UUCP-style lock file LCK..<device name> in the lock directory, holding the
// owner's process id as ten characters and a newline (the form such programs
// read and write). A lock whose process is gone is stale and removed.
#pragma once

#include <memory>
#include <string>

namespace qp::serial {

class DeviceLock final {
 public:
  ~DeviceLock();  // removes the lock file if it is still ours
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;

  const std::string& path() const { return path_; }

  struct Attempt {
    std::unique_ptr<DeviceLock> lock;  // null when not taken
    // Why the device must not be opened ("" when it may): held by a live
    // process, or the lock could not be written in a directory that exists.
    std::string refusal;
    // Why no lock was taken although the device may be opened (no writable
    // lock directory on this system).
    std::string warning;
  };
  // Locks device_path in lock_dir; an empty lock_dir means /var/lock, or
  // /run/lock when that is the one that is writable.
  static Attempt Take(const std::string& device_path, const std::string& lock_dir);

  // "LCK..ttyS0" for /dev/ttyS0, "LCK..pts_3" for /dev/pts/3 (after
  // following symbolic links, so /dev/modem locks the device it names).
  static std::string FileName(const std::string& device_path);

 private:
  explicit DeviceLock(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace qp::serial
