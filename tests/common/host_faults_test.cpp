// Real host errors at the system calls under the file services: each errno a
// disk gives (EIO, ENOSPC, EDQUOT, EROFS, EINTR, a short write) on each call
// dosfs and the replacement files make, with the DOS error number and the
// text the sysop then reads. A HostCallsWrapper fails one kind of call.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "common/program_frame.h"
#include "platform/dosfs.h"
#include "platform/fault_injection.h"
#include "platform/host_calls.h"
#include "support/temp_dir.h"

namespace qp {
namespace {

using qp::testing::CurrentTempDir;

enum class Call {
  kOpen,
  kRead,
  kPread,
  kWrite,
  kPwrite,
  kFtruncate,
  kFsync,
  kFdatasync,
  kRename,
  kUnlink,
  kMkdir,
  kClose
};

constexpr int kShortWrite = -1;  // the errno column: the call writes half and says so

// Fails the next `times` calls of one kind with `error`; a short write puts
// half the bytes down and returns their count. Every other call goes to the
// host.
class FailingHost final : public HostCallsWrapper {
 public:
  FailingHost(Call call, int error, int times)
      : HostCallsWrapper(&RealHostCalls()), call_(call), error_(error), left_(times) {}
  int failed() const { return failed_; }

  int Open(const char* path, int flags, mode_t mode) override {
    return Fail(Call::kOpen) ? -1 : HostCallsWrapper::Open(path, flags, mode);
  }
  int Close(int fd) override {
    if (!Fail(Call::kClose)) return HostCallsWrapper::Close(fd);
    HostCallsWrapper::Close(fd);  // closed all the same, as on the host
    return -1;
  }
  ssize_t Read(int fd, void* buffer, size_t n) override {
    return Fail(Call::kRead) ? -1 : HostCallsWrapper::Read(fd, buffer, n);
  }
  ssize_t Pread(int fd, void* buffer, size_t n, off_t offset) override {
    return Fail(Call::kPread) ? -1 : HostCallsWrapper::Pread(fd, buffer, n, offset);
  }
  ssize_t Write(int fd, const void* buffer, size_t n) override {
    if (Shorten(Call::kWrite, &n)) return HostCallsWrapper::Write(fd, buffer, n);
    return Fail(Call::kWrite) ? -1 : HostCallsWrapper::Write(fd, buffer, n);
  }
  ssize_t Pwrite(int fd, const void* buffer, size_t n, off_t offset) override {
    if (Shorten(Call::kPwrite, &n)) return HostCallsWrapper::Pwrite(fd, buffer, n, offset);
    return Fail(Call::kPwrite) ? -1 : HostCallsWrapper::Pwrite(fd, buffer, n, offset);
  }
  int Ftruncate(int fd, off_t size) override {
    return Fail(Call::kFtruncate) ? -1 : HostCallsWrapper::Ftruncate(fd, size);
  }
  int Fsync(int fd) override { return Fail(Call::kFsync) ? -1 : HostCallsWrapper::Fsync(fd); }
  int Fdatasync(int fd) override {
    return Fail(Call::kFdatasync) ? -1 : HostCallsWrapper::Fdatasync(fd);
  }
  int Rename(const char* from, const char* to) override {
    return Fail(Call::kRename) ? -1 : HostCallsWrapper::Rename(from, to);
  }
  int Unlink(const char* path) override {
    return Fail(Call::kUnlink) ? -1 : HostCallsWrapper::Unlink(path);
  }
  int Mkdir(const char* path, mode_t mode) override {
    return Fail(Call::kMkdir) ? -1 : HostCallsWrapper::Mkdir(path, mode);
  }

 private:
  bool Fail(Call call) {
    if (call != call_ || left_ == 0 || error_ == kShortWrite) return false;
    --left_;
    ++failed_;
    errno = error_;
    return true;
  }
  bool Shorten(Call call, size_t* n) {
    if (call != call_ || left_ == 0 || error_ != kShortWrite || *n < 2) return false;
    --left_;
    ++failed_;
    *n /= 2;
    return true;
  }

  Call call_;
  int error_;
  int left_;
  int failed_ = 0;
};

class ScopedHost final {
 public:
  explicit ScopedHost(HostCalls* calls) { SetHostCalls(calls); }
  ~ScopedHost() { SetHostCalls(nullptr); }
};

// The operations of the file services, each on a fresh directory holding
// OLD.DAT (six bytes). Each returns its DOS result.
int OpenToRead() { return dosfs::File::Open("OLD.DAT", dosfs::OpenMode::kReadOnly).error(); }
int CreateFile() { return dosfs::File::Create("NEW.DAT").error(); }
int ReadBytes(dosfs::File& f) {
  char buffer[6];
  return f.Read(buffer, sizeof buffer).error();
}
int ReadBytesAt(dosfs::File& f) {
  char buffer[6];
  return f.ReadAt(2, buffer, sizeof buffer).error();
}
int WriteBytes(dosfs::File& f) { return f.Write("NEWBYTES"); }
int WriteBytesAt(dosfs::File& f) { return f.WriteAt(3, "NEWBYTES", 8); }
int Truncate(dosfs::File& f) { return f.Truncate(2); }
int Sync(dosfs::File& f) { return f.Sync(); }
int DataSync(dosfs::File& f) { return f.DataSync(); }
int Close(dosfs::File& f) { return f.Close(); }
int RenameFile() { return dosfs::Rename("OLD.DAT", "MOVED.DAT"); }
int RenameOver() { return dosfs::RenameOver("OLD.DAT", "MOVED.DAT"); }
int DeleteFile() { return dosfs::Delete("OLD.DAT"); }
int MakeDir() { return dosfs::MakeDir("SUB"); }
int ReplaceFile() { return dosfs::ReplaceFile("OLD.DAT", "REPLACED"); }

struct Row {
  const char* operation;
  Call call;
  int error;                           // errno, or kShortWrite
  int times;                           // calls that fail before the host answers again
  int dos;                             // the DOS result; 0: the operation succeeds
  std::function<int()> run = nullptr;  // an operation on names
  std::function<int(dosfs::File&)> on_file = nullptr;  // one on OLD.DAT opened read/write
};

const Row kRows[] = {
    // Reads: EIO is a read error; an interrupted read is read again.
    {"open", Call::kOpen, EIO, 1, 100, OpenToRead},
    {"open", Call::kOpen, EROFS, 1, 5, OpenToRead},
    {"open", Call::kOpen, EINTR, 3, 0, OpenToRead},
    {"read", Call::kRead, EIO, 1, 100, nullptr, ReadBytes},
    {"read", Call::kRead, EINTR, 3, 0, nullptr, ReadBytes},
    {"pread", Call::kPread, EIO, 1, 100, nullptr, ReadBytesAt},
    {"pread", Call::kPread, EINTR, 3, 0, nullptr, ReadBytesAt},
    // Creating a file writes its directory.
    {"create", Call::kOpen, EIO, 1, 101, CreateFile},
    {"create", Call::kOpen, ENOSPC, 1, 101, CreateFile},
    {"create", Call::kOpen, EDQUOT, 1, 101, CreateFile},
    {"create", Call::kOpen, EROFS, 1, 5, CreateFile},
    {"create", Call::kOpen, EINTR, 2, 0, CreateFile},
    // Writes: a full disk, a full quota and EIO are write errors; a short
    // write is carried on, a short write and then a full disk is 101.
    {"write", Call::kWrite, EIO, 1, 101, nullptr, WriteBytes},
    {"write", Call::kWrite, ENOSPC, 1, 101, nullptr, WriteBytes},
    {"write", Call::kWrite, EDQUOT, 1, 101, nullptr, WriteBytes},
    {"write", Call::kWrite, EROFS, 1, 5, nullptr, WriteBytes},
    {"write", Call::kWrite, EINTR, 3, 0, nullptr, WriteBytes},
    {"write", Call::kWrite, kShortWrite, 2, 0, nullptr, WriteBytes},
    {"pwrite", Call::kPwrite, EIO, 1, 101, nullptr, WriteBytesAt},
    {"pwrite", Call::kPwrite, ENOSPC, 1, 101, nullptr, WriteBytesAt},
    {"pwrite", Call::kPwrite, EDQUOT, 1, 101, nullptr, WriteBytesAt},
    {"pwrite", Call::kPwrite, EINTR, 3, 0, nullptr, WriteBytesAt},
    {"pwrite", Call::kPwrite, kShortWrite, 2, 0, nullptr, WriteBytesAt},
    {"ftruncate", Call::kFtruncate, EIO, 1, 101, nullptr, Truncate},
    {"ftruncate", Call::kFtruncate, ENOSPC, 1, 101, nullptr, Truncate},
    {"ftruncate", Call::kFtruncate, EROFS, 1, 5, nullptr, Truncate},
    {"ftruncate", Call::kFtruncate, EINTR, 2, 0, nullptr, Truncate},
    // Syncs and closes report the writes the host could not make.
    {"fsync", Call::kFsync, EIO, 1, 101, nullptr, Sync},
    {"fsync", Call::kFsync, ENOSPC, 1, 101, nullptr, Sync},
    {"fsync", Call::kFsync, EDQUOT, 1, 101, nullptr, Sync},
    {"fsync", Call::kFsync, EROFS, 1, 5, nullptr, Sync},
    {"fsync", Call::kFsync, EINTR, 2, 0, nullptr, Sync},
    {"fdatasync", Call::kFdatasync, EIO, 1, 101, nullptr, DataSync},
    {"fdatasync", Call::kFdatasync, ENOSPC, 1, 101, nullptr, DataSync},
    {"fdatasync", Call::kFdatasync, EINTR, 2, 0, nullptr, DataSync},
    {"close", Call::kClose, EIO, 1, 101, nullptr, Close},
    {"close", Call::kClose, ENOSPC, 1, 101, nullptr, Close},
    {"close", Call::kClose, EDQUOT, 1, 101, nullptr, Close},
    // Changes of a directory are writes.
    {"rename", Call::kRename, EIO, 1, 101, RenameFile},
    {"rename", Call::kRename, ENOSPC, 1, 101, RenameFile},
    {"rename", Call::kRename, EDQUOT, 1, 101, RenameFile},
    {"rename", Call::kRename, EROFS, 1, 5, RenameFile},
    {"rename", Call::kRename, EINTR, 2, 0, RenameFile},
    {"rename over", Call::kRename, EIO, 1, 101, RenameOver},
    {"rename over", Call::kRename, EINTR, 2, 0, RenameOver},
    {"unlink", Call::kUnlink, EIO, 1, 101, DeleteFile},
    {"unlink", Call::kUnlink, EROFS, 1, 5, DeleteFile},
    {"unlink", Call::kUnlink, EINTR, 2, 0, DeleteFile},
    {"mkdir", Call::kMkdir, EIO, 1, 101, MakeDir},
    {"mkdir", Call::kMkdir, ENOSPC, 1, 101, MakeDir},
    {"mkdir", Call::kMkdir, EDQUOT, 1, 101, MakeDir},
    {"mkdir", Call::kMkdir, EROFS, 1, 5, MakeDir},
    {"mkdir", Call::kMkdir, EINTR, 2, 0, MakeDir},
    // A replacement: its temporary file, its bytes, its sync and its rename.
    {"replace: create", Call::kOpen, EIO, 1, 101, ReplaceFile},
    {"replace: create", Call::kOpen, ENOSPC, 1, 101, ReplaceFile},
    {"replace: create", Call::kOpen, EDQUOT, 1, 101, ReplaceFile},
    {"replace: create", Call::kOpen, EROFS, 1, 5, ReplaceFile},
    {"replace: create", Call::kOpen, EINTR, 2, 0, ReplaceFile},
    {"replace: write", Call::kWrite, EIO, 1, 101, ReplaceFile},
    {"replace: write", Call::kWrite, ENOSPC, 1, 101, ReplaceFile},
    {"replace: write", Call::kWrite, EDQUOT, 1, 101, ReplaceFile},
    {"replace: write", Call::kWrite, EINTR, 3, 0, ReplaceFile},
    {"replace: write", Call::kWrite, kShortWrite, 2, 0, ReplaceFile},
    {"replace: fsync", Call::kFsync, EIO, 1, 101, ReplaceFile},
    {"replace: fsync", Call::kFsync, ENOSPC, 1, 101, ReplaceFile},
    {"replace: fsync", Call::kFsync, EDQUOT, 1, 101, ReplaceFile},
    {"replace: fsync", Call::kFsync, EINTR, 2, 0, ReplaceFile},
    {"replace: close", Call::kClose, EIO, 1, 101, ReplaceFile},
    {"replace: rename", Call::kRename, EIO, 1, 101, ReplaceFile},
    {"replace: rename", Call::kRename, ENOSPC, 1, 101, ReplaceFile},
    {"replace: rename", Call::kRename, EROFS, 1, 5, ReplaceFile},
    {"replace: rename", Call::kRename, EINTR, 2, 0, ReplaceFile},
};

// The text the program frame shows for the DOS results of the table.
std::string TextFor(int dos) {
  switch (dos) {
    case 0:
      return "";
    case 5:
      return "DOS ERROR: File access denied";
    case 100:
      return "I/O ERROR: Disk read error";
    case 101:
      return "I/O ERROR: Disk write error";
  }
  return "?";
}

TEST(HostFaultsTest, EachHostErrorGivesItsDosErrorAndText) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.operation) + " errno " + std::to_string(row.error));
    CurrentTempDir dir;
    dir.Write("OLD.DAT", "OLDOLD");
    dosfs::faults::Reset();
    int dos = 0;
    FailingHost host(row.call, row.error, row.times);
    if (row.on_file) {
      auto file = dosfs::File::Open("OLD.DAT", dosfs::OpenMode::kReadWrite);
      ASSERT_TRUE(file.ok());
      ScopedHost scoped(&host);
      dos = row.on_file(file.value());
    } else {
      ScopedHost scoped(&host);
      dos = row.run();
    }
    EXPECT_EQ(host.failed(), row.times) << "the call was not made as often as expected";
    EXPECT_EQ(dos, row.dos);
    EXPECT_EQ(dos == 0 ? "" : DescribeError(dos), TextFor(row.dos));
  }
}

// After a short write the rest goes down too: nothing of the bytes is lost.
TEST(HostFaultsTest, ShortWritesAreCarriedOnToTheLastByte) {
  CurrentTempDir dir;
  dir.Write("OLD.DAT", "OLDOLD");
  FailingHost host(Call::kWrite, kShortWrite, 3);
  {
    ScopedHost scoped(&host);
    ASSERT_EQ(dosfs::ReplaceFile("OLD.DAT", "0123456789ABCDEF"), 0);
  }
  EXPECT_EQ(host.failed(), 3);
  EXPECT_EQ(dir.Read("OLD.DAT"), "0123456789ABCDEF");
}

// A failed rename leaves the old file whole and no temporary file behind.
TEST(HostFaultsTest, AFailedReplacementKeepsTheOldFile) {
  CurrentTempDir dir;
  dir.Write("OLD.DAT", "OLDOLD");
  FailingHost host(Call::kRename, EIO, 1);
  {
    ScopedHost scoped(&host);
    EXPECT_EQ(dosfs::ReplaceFile("OLD.DAT", "NEW"), 101);
  }
  EXPECT_EQ(dir.Read("OLD.DAT"), "OLDOLD");
  EXPECT_EQ(dosfs::FindFiles("*.*").size(), 1u);
}

// The fault injection above the calls still comes first.
TEST(HostFaultsTest, InjectedFaultsComeBeforeTheHostCalls) {
  CurrentTempDir dir;
  dir.Write("OLD.DAT", "OLDOLD");
  dosfs::faults::Reset();
  dosfs::faults::FailNth(dosfs::faults::Op::kRename, 1, 17);
  FailingHost host(Call::kRename, EIO, 1);
  {
    ScopedHost scoped(&host);
    EXPECT_EQ(dosfs::Rename("OLD.DAT", "MOVED.DAT"), 17);
  }
  EXPECT_EQ(host.failed(), 0);
  dosfs::faults::Reset();
}

}  // namespace
}  // namespace qp
