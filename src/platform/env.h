// The environment block and the program parameters, as DOS gave them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qp {

class Environment final {
 public:
  Environment() = default;
  explicit Environment(std::vector<std::string> entries) : entries_(std::move(entries)) {}
  static Environment FromHost();  // from environ

  // The rest of the first entry that begins with NAME= (exact case), if any.
  std::optional<std::string> Get(std::string_view name) const;
  // Get() or the empty text.
  std::string GetOr(std::string_view name, std::string_view fallback = {}) const;
  void Set(std::string_view name, std::string_view value);  // replaces or appends
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

struct ProgramArgs {
  std::string program_path;         // argument 0, as DOS gives it: the program's full path
  std::vector<std::string> params;  // parameters 1..n
  // argv as it is.
  static ProgramArgs FromMain(int argc, char** argv);
  // argv with argument 0 made the absolute path of the running executable
  // (what DOS passes), whatever the shell typed ("update" found on PATH).
  static ProgramArgs FromHost(int argc, char** argv);
};

}  // namespace qp
