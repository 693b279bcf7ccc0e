// Test fixture of the keyed file engine: a fresh temporary directory as the
// current directory, a test platform, a page pool of a chosen size, and
// helpers to read the files the engine wrote.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "keyedfile/engine_status.h"
#include "keyedfile/page_pool.h"
#include "keyedfile/record_file.h"
#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace qp::keyedfile::testing {

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dosfs::faults::Reset();
    ClearStatus();
  }
  void TearDown() override {
    dosfs::faults::Reset();
    for (FileSet* s : open_sets_) {
      if (IsRegistered(s)) (void)CloseFileSet(s);
    }
    ReleasePagePool();
    SetPageMemoryBytes(kDefaultPageMemoryBytes);
  }

  // A pool of exactly `buffers` buffers.
  void UsePool(int32_t buffers) {
    SetPageMemoryBytes(PageBufferBytes() * buffers);
    int32_t got = 0;
    ASSERT_EQ(AllocatePagePool(0, &got), 0);
    ASSERT_EQ(got, buffers);
  }

  // Creates base with one key (or the given key table) and remembers it.
  FileSet* Create(const std::string& base, int32_t record_length, std::vector<uint8_t> keys) {
    FileSet* set = nullptr;
    EXPECT_EQ(CreateFileSet(set, base, record_length, static_cast<int>(keys.size() / 2), keys), 0);
    if (set) open_sets_.push_back(set);
    return set;
  }

  static std::string ReadFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void WriteFile(const std::string& name, const std::string& bytes) {
    std::ofstream(name, std::ios::binary) << bytes;
  }
  static bool Exists(const std::string& name) { return std::filesystem::exists(name); }
  static int32_t Le32(const std::string& bytes, size_t at) {
    return GetLe32(reinterpret_cast<const uint8_t*>(bytes.data()) + at);
  }

  TestPlatform platform_;
  std::vector<FileSet*> open_sets_;
  qp::testing::CurrentTempDir dir_;
};

}  // namespace qp::keyedfile::testing
