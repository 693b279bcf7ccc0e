// Shared pieces of the fuzz targets: a private working directory made current
// for the whole run and emptied before each input, file helpers, and the
// in-process program run (Halt and RunError end at RunProgram).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace qp::fuzz {

// Makes a fresh temporary directory current; it is removed at exit.
inline void EnterWorkDir() {
  static testing::CurrentTempDir* dir = nullptr;
  if (dir != nullptr) return;
  dir = new testing::CurrentTempDir;
  atexit([] { delete dir; });
}

// Removes everything in the current (work) directory.
inline void ClearWorkDir() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(".", ec)) {
    std::filesystem::remove_all(entry.path(), ec);
  }
}

inline void WriteFile(const std::string& name, std::string_view bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace qp::fuzz
