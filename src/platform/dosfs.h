// DOS file services on the host: DOS paths, shared-mode files, directory search
// and host errors as DOS error numbers.
//
// Path rules (every file name the programs use is a DOS path):
//  - "\" and "/" both separate components.
//  - "X:" maps to the host directory in QP_DRIVE_X of the running program's
//    environment (SetDrives); an unmapped drive is "/".
//    No drive: relative to the current directory. A host absolute path
//    ("/var/qp/NETMAIL.SYS") is taken as it is.
//  - Each component is matched against existing entries ignoring letter case;
//    a component that does not exist keeps the name as given.
// Error numbers: ENOENT 2, ENOTDIR 3, EMFILE/ENFILE 4, EACCES/EPERM/EROFS 5,
// EBADF 6, EXDEV 17; a failed read 100, a failed or short write 101 (ENOSPC
// and EDQUOT included); EIO 100 on a read (an open only to read included),
// 101 on anything else (a write, truncate, sync, close or a change of a
// directory: create, rename, delete, make dir); anything else 5. A call the
// host interrupts (EINTR) is made again.
// Every operation passes through the fault-injection seam (fault_injection.h),
// and every system call through the host calls (host_calls.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "platform/result.h"

namespace qp::dosfs {

inline constexpr int kFileNotFound = 2;
inline constexpr int kPathNotFound = 3;
inline constexpr int kTooManyOpenFiles = 4;
inline constexpr int kAccessDenied = 5;
inline constexpr int kBadHandle = 6;
inline constexpr int kNotSameDevice = 17;
inline constexpr int kDiskReadError = 100;
inline constexpr int kDiskWriteError = 101;

enum class IoDirection { kRead, kWrite, kOther };

// Maps a host errno to a DOS error number (table above).
[[nodiscard]] int DosErrorFromErrno(int host_errno, IoDirection direction = IoDirection::kOther);

// The host directories the DOS drives A: to Z: stand for, from QP_DRIVE_A ..
// QP_DRIVE_Z of an environment ("": not mapped).
class DriveMap final {
 public:
  DriveMap() = default;
  static DriveMap FromEnvironment(const Environment& env);
  // REQUIRES: `drive` is a letter (either case).
  const std::string& Root(char drive) const;

 private:
  std::array<std::string, 26> roots_;
};

// Makes `drives` the drives every DOS path resolves against. SetCurrentPlatform
// sets the running program's, from its environment as it is then; before any
// is set (and after SetDrives(std::nullopt)) the host process's environment
// gives them.
void SetDrives(std::optional<DriveMap> drives);

// Resolves a DOS path to the host path it names (rules above). Never fails:
// components that do not exist are kept as given.
std::string ResolvePath(std::string_view dos_path);

// Directory listings read from the disk so far for case-insensitive matching
// (tests and benchmarks watch the listing cache through it).
uint64_t DirectoryListingReads();

enum class OpenMode { kReadOnly, kWriteOnly, kReadWrite };

// An open file: unbuffered, byte addressed, shared with every other opener
// (deny none). Move-only; the destructor closes and ignores errors.
class File final {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens an existing regular file; anything else (a directory, FIFO, socket
  // or device) fails at once with 5.
  static Result<File> Open(std::string_view dos_path, OpenMode mode = OpenMode::kReadWrite);
  // Creates a file, or truncates it when it exists; opened for reading and
  // writing. A FIFO or socket in its place fails at once with 5.
  static Result<File> Create(std::string_view dos_path);
  // Opens an existing file for appending, or creates it.
  static Result<File> OpenAppend(std::string_view dos_path);

  bool is_open() const { return fd_ >= 0; }
  const std::string& host_path() const { return host_path_; }
  // The host's descriptor, for reads on another thread that must not count
  // as file operations of the program (they change nothing on the disk).
  int native_handle() const { return fd_; }

  // Reads up to n bytes; 0 bytes means end of file.
  Result<size_t> Read(void* buffer, size_t n);
  // Writes all n bytes: 0, or 101 when the disk is full or the write is short.
  [[nodiscard]] int Write(const void* buffer, size_t n);
  [[nodiscard]] int Write(std::string_view bytes) { return Write(bytes.data(), bytes.size()); }
  // Reads up to n bytes at `offset` without moving the file position; 0 bytes
  // means `offset` is at or past the end.
  Result<size_t> ReadAt(int64_t offset, void* buffer, size_t n);
  // Writes all n bytes at `offset` without moving the file position; errors
  // as Write.
  [[nodiscard]] int WriteAt(int64_t offset, const void* buffer, size_t n);
  // Positions at an absolute offset.
  Result<int64_t> Seek(int64_t offset);
  Result<int64_t> Tell();
  Result<int64_t> Size();
  // Cuts or extends the file to `size` bytes.
  [[nodiscard]] int Truncate(int64_t size);
  // Writes are unbuffered, so this does nothing (the activity log calls it
  // after each line).
  [[nodiscard]] int Flush();
  // Asks the host to put the file's data on the disk (fsync) before it returns,
  // so that it survives a power cut.
  [[nodiscard]] int Sync();
  // Sync for a file whose bytes and length are all that matter (fdatasync):
  // a write in place does not wait for the file's times to reach the disk.
  [[nodiscard]] int DataSync();
  // Starts putting bytes [offset, offset + length) on the disk (length 0: to
  // the end) without waiting, so that a later Sync has less left to wait for.
  // A hint: where the host cannot, nothing happens.
  void StartWriteBack(int64_t offset = 0, int64_t length = 0);
  [[nodiscard]] int Close();

 private:
  Result<size_t> ReadFailure(int error) const;

  int fd_ = -1;
  std::string host_path_;
};

// Opens an existing file that is only read in the suite's shared mode:
// read/write, deny none; a file that may only be read (access denied for
// writing) is opened for reading.
Result<File> OpenShared(std::string_view dos_path);

[[nodiscard]] int Rename(std::string_view from_dos_path, std::string_view to_dos_path);
[[nodiscard]] int Delete(std::string_view dos_path);
bool Exists(std::string_view dos_path);  // a file or a directory
bool IsDirectory(std::string_view dos_path);
// True when both paths exist and name the same host file (through a case
// variant, a link or another directory path).
bool SameFile(std::string_view dos_path_a, std::string_view dos_path_b);
[[nodiscard]] int MakeDir(std::string_view dos_path);
Result<int64_t> FileSize(std::string_view dos_path);

// Reads a whole file (at most max_bytes of it).
Result<std::string> ReadWholeFile(std::string_view dos_path, size_t max_bytes = SIZE_MAX);

std::string HostCurrentDir();
// The DOS view of the current directory: "X:\REL\PATH" under a mapped drive
// (the longest QP_DRIVE_x mapping that contains it), otherwise "C:" followed by
// the host path with "\" separators.
std::string DosCurrentDir();

struct FoundEntry {
  std::string name;      // as on the disk
  std::string dos_name;  // upper case
  int64_t size = 0;
  bool is_directory = false;
};

// DOS wildcard match of an upper-cased 8.3 name against a pattern ("*.NOD",
// "CRC.IX", "?????.PTR"): "*" fills the rest of the name or extension part,
// "?" matches one character or none at the end of a part; case ignored.
bool WildcardMatches(std::string_view pattern, std::string_view name);

// True for a character DOS takes in a file name: a letter, a digit, a byte
// above 127 (the code page's letters) or one of _-$!#%&'()@^{}~.
bool IsDosNameCharacter(char c);

// True when a DOS directory could hold `name`: a base of 1 to 8 and an
// extension of 0 to 3 DOS file-name characters (IsDosNameCharacter), at most
// one dot; so no blank, no "?" or "*" and no path separator.
bool IsDosFileName(std::string_view name);

// Searches the directory part of `dos_pattern` for entries whose names match
// its last component. Only names a DOS directory could hold are seen
// (IsDosFileName); names that differ only in letter case come once, as the
// first of them byte-wise. Entries come sorted by upper-cased name, byte-wise.
// Directories are included only when `include_directories` is set; "." and
// ".." never are.
std::vector<FoundEntry> FindFiles(std::string_view dos_pattern, bool include_directories = false);

// Letter-case twins: names in the directory of `dos_pattern` that match its
// last component and differ from another there only in letter case. Each
// set comes sorted byte-wise; its first is the one the search and every DOS
// path give, and it is kept so for the rest of the run: a DOS path naming it
// in any letter case means that name even after it is deleted or renamed,
// so that a twin never takes its place. A later call forgets what an
// earlier one kept.
std::vector<std::vector<std::string>> KeepFirstOfCaseTwins(std::string_view dos_pattern);

// Line reader for DOS text files. A line ends at CR LF, LF or a lone CR;
// Ctrl-Z (1A hex) ends the file. Lines longer than `max_length` give their
// first `max_length` characters and the rest is skipped.
// REQUIRES: *file outlives the reader.
class TextReader final {
 public:
  explicit TextReader(File* file, size_t max_length = 255) : file_(file), max_length_(max_length) {}
  // False at end of file or after a read error (see error()).
  bool ReadLine(std::string* line);
  bool eof();
  int error() const { return error_; }

 private:
  bool Fill();
  File* file_;
  size_t max_length_;
  std::string buffer_;
  size_t pos_ = 0;
  bool at_end_ = false;
  int error_ = 0;
};

// Buffered writer for DOS text files: lines end with CR LF. The first error
// sticks and later writes do nothing.
// REQUIRES: *file outlives the writer.
class TextWriter final {
 public:
  explicit TextWriter(File* file) : file_(file) {}
  // Writers that care call Flush() and look at its result first.
  ~TextWriter() { (void)Flush(); }
  void Write(std::string_view text);
  void WriteLine(std::string_view text);  // text + CR LF
  [[nodiscard]] int Flush();
  int error() const { return error_; }

 private:
  File* file_;
  std::string pending_;
  int error_ = 0;
};

}  // namespace qp::dosfs

#include "platform/file_replace.h"  // IWYU pragma: export
