#include "common/delete_matching.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/platform.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace qp {
namespace {

TEST(DeleteMatchingTest, RemovesMatchingFilesOnly) {
  testing::CurrentTempDir dir;
  TestPlatform tp;
  for (const char* name :
       {"work/A.PTR", "work/b.ptr", "work/x.ptr", "work/X.PTR", "work/C.TXT", "KEEP.PTR"})
    dir.Write(name, "x");
  std::filesystem::create_directory(dir.File("work/D.PTR"));

  DeleteMatching("WORK\\*.PTR");
  EXPECT_FALSE(dir.Exists("work/A.PTR"));
  EXPECT_FALSE(dir.Exists("work/b.ptr"));
  // Two names that differ only in case are one DOS name: the first goes.
  EXPECT_FALSE(dir.Exists("work/X.PTR"));
  EXPECT_TRUE(dir.Exists("work/x.ptr"));
  EXPECT_TRUE(dir.Exists("work/C.TXT"));
  EXPECT_TRUE(dir.Exists("work/D.PTR"));
  EXPECT_TRUE(dir.Exists("KEEP.PTR"));

  DeleteMatching("*.PTR");  // no directory part: the current directory
  EXPECT_FALSE(dir.Exists("KEEP.PTR"));
  EXPECT_TRUE(dir.Exists("work/C.TXT"));

  DeleteMatching("NOWHERE\\*.*");  // a directory that cannot be searched
  DeleteMatching("work/c.txt");
  EXPECT_FALSE(dir.Exists("work/C.TXT"));
  EXPECT_TRUE(dir.Exists("work/D.PTR"));
}

}  // namespace
}  // namespace qp
