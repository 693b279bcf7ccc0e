// A fresh temporary directory that is the current directory while it lives.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace qp::testing {

// The current directory belongs to the whole process, so objects whose lives overlap must be
// destroyed in reverse order of creation.
class ScopedTempCwd final {
 public:
  ScopedTempCwd() {
    char tmpl[] = "/tmp/qp_platform_XXXXXX";
    // mkdtemp fills in the X's in place, which is why the template is a writable array. canonical
    // resolves symbolic links in the result.
    path_ = std::filesystem::canonical(mkdtemp(tmpl)).string();
    old_cwd_ = std::filesystem::current_path().string();
    std::filesystem::current_path(path_);
  }
  ~ScopedTempCwd() {
    // Moves out first, so the process is not left in a directory that no longer exists.
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(path_);
  }
  // A copy would remove the directory while the other object still uses it.
  ScopedTempCwd(const ScopedTempCwd&) = delete;
  ScopedTempCwd& operator=(const ScopedTempCwd&) = delete;

  const std::string& path() const { return path_; }
  // Writes a host file below the directory (bypassing the file services).
  void Put(const std::string& rel, const std::string& bytes = "") const {
    std::filesystem::path p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, bytes.data(), bytes.size());
      ::close(fd);
    }
  }
  void MakeDir(const std::string& rel) const {
    std::filesystem::create_directories(std::filesystem::path(path_) / rel);
  }

 private:
  std::string path_;
  std::string old_cwd_;
};

}  // namespace qp::testing
