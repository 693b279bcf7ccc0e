/*
 * Passes file system calls straight to the host through an object that can be swapped at run time:
 * Host() gives the one last set, or the real calls. Results and errno come back untouched, so
 * repeating after EINTR and finishing short writes are left to callers.
 */
#include "platform/host_calls.h"

#include <unistd.h>

#include <atomic>

namespace qp {
namespace {

std::atomic<HostCalls*> g_calls{nullptr};

}  // namespace

int HostCalls::Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
// Not to be repeated after EINTR: Linux has already freed the descriptor, and another thread may
// have reused its number.
int HostCalls::Close(int fd) { return ::close(fd); }
ssize_t HostCalls::Read(int fd, void* buffer, size_t n) { return ::read(fd, buffer, n); }
ssize_t HostCalls::Pread(int fd, void* buffer, size_t n, off_t offset) {
  return ::pread(fd, buffer, n, offset);
}
ssize_t HostCalls::Write(int fd, const void* buffer, size_t n) { return ::write(fd, buffer, n); }
ssize_t HostCalls::Pwrite(int fd, const void* buffer, size_t n, off_t offset) {
  return ::pwrite(fd, buffer, n, offset);
}
off_t HostCalls::Lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int HostCalls::Fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int HostCalls::Ftruncate(int fd, off_t size) { return ::ftruncate(fd, size); }
int HostCalls::Fsync(int fd) { return ::fsync(fd); }
int HostCalls::Fdatasync(int fd) { return ::fdatasync(fd); }
int HostCalls::Rename(const char* from, const char* to) { return ::rename(from, to); }
int HostCalls::Unlink(const char* path) { return ::unlink(path); }
int HostCalls::Mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }

HostCalls& RealHostCalls() {
  static HostCalls* real = new HostCalls;  // never destroyed: used from exit paths
  return *real;
}

HostCalls& Host() {
  HostCalls* calls = g_calls.load(std::memory_order_acquire);
  return calls != nullptr ? *calls : RealHostCalls();
}

// Null brings back the real calls. The object is not owned here and must outlive every use of a
// reference Host() gave; release pairs with the acquire there, so other threads see it fully
// built.
void SetHostCalls(HostCalls* calls) { g_calls.store(calls, std::memory_order_release); }

}  // namespace qp
