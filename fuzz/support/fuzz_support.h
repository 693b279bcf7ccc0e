// Shared pieces of the fuzz targets: a private working directory made current
// for the whole run and emptied before each input, file helpers, and the
// in-process program run (Halt and RunError end at RunProgram).
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace qp::fuzz {

// Where the work directory goes: QP_FUZZ_TMPDIR when set, else memory-backed
// /dev/shm when there is one (each input creates and removes a few files, and
// on a disk file system the inode bookkeeping of that outweighs the code
// under test), else the usual temporary directory.
inline std::filesystem::path WorkDirParent() {
  if (const char* dir = getenv("QP_FUZZ_TMPDIR")) return dir;
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0) {
    return "/dev/shm";
  }
  return std::filesystem::temp_directory_path();
}

// Makes a fresh temporary directory current; it is removed at exit.
inline void EnterWorkDir() {
  static testing::CurrentTempDir* dir = nullptr;
  if (dir != nullptr) return;
  dir = new testing::CurrentTempDir(WorkDirParent().string());
  atexit([] { delete dir; });
}

// Removes everything in the current (work) directory. A file goes with one
// unlink (the listing tells its type); only a directory is walked.
inline void ClearWorkDir() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(".", ec)) {
    std::error_code type_ec;
    if (entry.is_directory(type_ec)) {
      std::filesystem::remove_all(entry.path(), ec);
    } else {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

// Writes a whole file through the plain system calls (a stream's buffer and
// locale cost more than the write itself, several times an input). Aborts
// when the file cannot be written: every input would then test nothing.
inline void WriteFile(const std::string& name, std::string_view bytes) {
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) abort();
  while (!bytes.empty()) {
    const ssize_t put = write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) abort();
    bytes.remove_prefix(static_cast<size_t>(put));
  }
  close(fd);
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace qp::fuzz
