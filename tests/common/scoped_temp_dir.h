// A fresh temporary directory made current for one test, and small file
// helpers, for tests of code that works on DOS paths relative to the current
// directory.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qp::testing {

class ScopedTempDir final {
 public:
  ScopedTempDir() {
    old_cwd_ = std::filesystem::current_path();
    std::string templ = (std::filesystem::temp_directory_path() / "qp-test-XXXXXX").string();
    if (mkdtemp(templ.data()) != nullptr) path_ = templ;
    std::filesystem::current_path(path_);
  }
  ~ScopedTempDir() {
    std::error_code ec;
    std::filesystem::current_path(old_cwd_, ec);
    std::filesystem::remove_all(path_, ec);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& bytes) const {
    std::filesystem::create_directories(std::filesystem::path(File(name)).parent_path());
    std::ofstream(File(name), std::ios::binary) << bytes;
  }
  // "" when missing.
  std::string Read(const std::string& name) const {
    std::ifstream in(File(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(File(name)); }

 private:
  std::filesystem::path old_cwd_;
  std::string path_;
};

}  // namespace qp::testing
