// The system calls the file services (dosfs.cpp, file_replace.cpp) make, behind
// one class of virtuals, so that a test can stand a wrapper between them and
// the host that fails a chosen call with a real errno value or writes short
// (HostCallsWrapper). Each call keeps its system call's contract: -1 (or a
// short count) with errno set. The fault injection (fault_injection.h) works
// a level above, with DOS error numbers; this seam reaches the mapping of
// host errors to them.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

namespace qp {

// The host's own calls; a subclass overrides the ones it wants to change.
class HostCalls {
 public:
  virtual ~HostCalls() = default;
  virtual int Open(const char* path, int flags, mode_t mode);
  virtual int Close(int fd);
  virtual ssize_t Read(int fd, void* buffer, size_t n);
  virtual ssize_t Pread(int fd, void* buffer, size_t n, off_t offset);
  virtual ssize_t Write(int fd, const void* buffer, size_t n);
  virtual ssize_t Pwrite(int fd, const void* buffer, size_t n, off_t offset);
  virtual off_t Lseek(int fd, off_t offset, int whence);
  virtual int Fstat(int fd, struct stat* st);
  virtual int Ftruncate(int fd, off_t size);
  virtual int Fsync(int fd);
  virtual int Fdatasync(int fd);
  virtual int Rename(const char* from, const char* to);
  virtual int Unlink(const char* path);
  virtual int Mkdir(const char* path, mode_t mode);
};

// Forwards every call to `*target` (leveldb's EnvWrapper): a test overrides
// the calls it fails. REQUIRES: *target outlives the wrapper.
class HostCallsWrapper : public HostCalls {
 public:
  explicit HostCallsWrapper(HostCalls* target) : target_(target) {}
  HostCalls* target() const { return target_; }
  int Open(const char* path, int flags, mode_t mode) override {
    return target_->Open(path, flags, mode);
  }
  int Close(int fd) override { return target_->Close(fd); }
  ssize_t Read(int fd, void* buffer, size_t n) override { return target_->Read(fd, buffer, n); }
  ssize_t Pread(int fd, void* buffer, size_t n, off_t offset) override {
    return target_->Pread(fd, buffer, n, offset);
  }
  ssize_t Write(int fd, const void* buffer, size_t n) override {
    return target_->Write(fd, buffer, n);
  }
  ssize_t Pwrite(int fd, const void* buffer, size_t n, off_t offset) override {
    return target_->Pwrite(fd, buffer, n, offset);
  }
  off_t Lseek(int fd, off_t offset, int whence) override {
    return target_->Lseek(fd, offset, whence);
  }
  int Fstat(int fd, struct stat* st) override { return target_->Fstat(fd, st); }
  int Ftruncate(int fd, off_t size) override { return target_->Ftruncate(fd, size); }
  int Fsync(int fd) override { return target_->Fsync(fd); }
  int Fdatasync(int fd) override { return target_->Fdatasync(fd); }
  int Rename(const char* from, const char* to) override { return target_->Rename(from, to); }
  int Unlink(const char* path) override { return target_->Unlink(path); }
  int Mkdir(const char* path, mode_t mode) override { return target_->Mkdir(path, mode); }

 private:
  HostCalls* target_;
};

// The host's own calls.
HostCalls& RealHostCalls();
// The calls the file services make now: RealHostCalls() unless a test set
// others.
HostCalls& Host();
// Makes *calls the file services' calls (nullptr: the host's own again).
// REQUIRES: *calls stays live while it is set; no file operation runs on
// another thread while it changes.
void SetHostCalls(HostCalls* calls);

// Runs `call` again while it fails with EINTR (a signal arrived before it did
// anything); not for close, which has released the descriptor by then.
template <typename Call>
auto RetryOnInterrupt(Call call) {
  for (;;) {
    auto rc = call();
    if (rc != -1 || errno != EINTR) return rc;
  }
}

}  // namespace qp
