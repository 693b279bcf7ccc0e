// Temporary directories for tests: made fresh, removed with everything in
// them at destruction (read-only entries included). CurrentTempDir is also
// the current directory while it lives, for code that works on DOS paths
// relative to the current directory.
#pragma once

#include <string>

namespace qp::testing {

class TempDir {
 public:
  // A fresh directory below `parent` ("": the host's temporary directory).
  explicit TempDir(const std::string& parent = "");
  virtual ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory's host path, without symbolic links.
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes a host file below the directory (parent directories made),
  // bypassing the DOS file services.
  void Write(const std::string& name, const std::string& bytes = "") const;
  // "" when missing.
  std::string Read(const std::string& name) const;
  bool Exists(const std::string& name) const;
  void MakeDir(const std::string& name) const;

 private:
  std::string path_;
};

class CurrentTempDir final : public TempDir {
 public:
  // Changes into a fresh directory below `parent` (as TempDir).
  explicit CurrentTempDir(const std::string& parent = "");
  ~CurrentTempDir() override;  // back to the directory current before

 private:
  std::string previous_;
};

}  // namespace qp::testing
