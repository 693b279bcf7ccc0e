/*
 * Generates a CRC database in a temporary directory and runs the checker over it, first untouched
 * and then with one piece of damage at a time. The damage cases patch raw bytes in copies of
 * CRC.DAT and CRC.IX, so they rest on the layout used here: 30-byte data records, 812-byte index
 * pages and little-endian 32-bit links.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "crc_database.h"
#include "keyedfile/page_pool.h"
#include "keyedfile/record_file.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace qp::crcdb {
namespace {

std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void WriteFile(const std::string& name, const std::string& bytes) {
  std::ofstream(name, std::ios::binary) << bytes;
}
// The offset is in bytes and need not be aligned. Nothing is checked, so four bytes from it must
// lie inside the string.
void Put32(std::string& s, size_t at, int32_t v) {
  PutLe32(reinterpret_cast<uint8_t*>(s.data()) + at, v);
}
int32_t Get32(const std::string& s, size_t at) {
  return GetLe32(reinterpret_cast<const uint8_t*>(s.data()) + at);
}

class CrcDbTest : public ::testing::Test {
 protected:
  // TearDown runs before the members are destroyed, so the pool is released while the directory
  // and the platform still exist.
  void TearDown() override { keyedfile::ReleasePagePool(); }
  // The seed is fixed, so runs with the same count can be compared byte for byte. A share of 0.1
  // deleted out of 4000 is about 400, which leaves room for the test's bound of 300.
  GenerateResult Generate(bool with_index, int64_t records = 4000) {
    GenerateOptions o;
    o.dir = dir_.path();
    o.records = records;
    o.deleted = 0.1;
    o.duplicates = 0.05;
    o.seed = 3;
    o.with_index = with_index;
    return GenerateCrcDatabase(o);
  }
  CheckReport Check() {
    CheckOptions o;
    o.dir = dir_.path();
    return CheckCrcDatabase(o);
  }
  std::string Path(const char* name) const { return dir_.path() + "/" + name; }

  TestPlatform platform_;
  testing::TempDir dir_;
};

TEST_F(CrcDbTest, GeneratedDatabaseKeepsEveryRule) {
  GenerateResult g = Generate(true);
  ASSERT_EQ(g.error, 0) << g.message;
  EXPECT_EQ(g.in_use + g.deleted, 4000);
  EXPECT_GT(g.deleted, 300);
  EXPECT_GT(g.duplicates, 100);
  CheckReport r = Check();
  ASSERT_TRUE(r.ok()) << r.problems[0];
  EXPECT_EQ(r.records, 4000);
  EXPECT_EQ(r.in_use, g.in_use);
  EXPECT_EQ(r.free, g.deleted);
  EXPECT_EQ(r.indexed + r.duplicate_crcs, g.in_use);
  EXPECT_EQ(r.duplicate_crcs, g.duplicates);
  EXPECT_GE(r.tree_depth, 2);

  // The fast data-only path writes the very same data file.
  const std::string with_engine = ReadFile(Path("CRC.DAT"));
  ASSERT_EQ(Generate(false).error, 0);
  EXPECT_EQ(ReadFile(Path("CRC.DAT")), with_engine);
  CheckOptions data_only;
  data_only.dir = dir_.path();
  data_only.check_index = false;
  EXPECT_TRUE(CheckCrcDatabase(data_only).ok());
}

TEST_F(CrcDbTest, DamageIsReportedNotFollowed) {
  ASSERT_EQ(Generate(true, 3000).error, 0);
  const std::string dat = ReadFile(Path("CRC.DAT"));
  const std::string ix = ReadFile(Path("CRC.IX"));
  // Bytes 16 to 19 of the index hold the root page number, and page n starts at n * 812.
  const int32_t root = Get32(ix, 16);
  // Each damage function patches the copies in place, and problem is the text that shows the
  // checker noticed that very damage. In the free list cycle, the first free record is made to
  // link to itself.
  struct Case {
    const char* what;
    std::function<void(std::string& dat, std::string& ix)> damage;
    const char* problem;
  } cases[] = {
      {"record length field", [](std::string& d, std::string&) { Put32(d, 12, 40); },
       "record length field is 40"},
      {"update marker", [](std::string& d, std::string&) { d[20] = 1; }, "not closed cleanly"},
      {"root points to itself",
       [&](std::string&, std::string& i) { Put32(i, root * 812 + 2, root); }, "reached twice"},
      {"item count above 62", [&](std::string&, std::string& i) { i[root * 812] = 63; },
       "cannot be read"},
      {"key longer than the key length",
       [&](std::string&, std::string& i) { i[root * 812 + 14] = 5; }, "cannot be read"},
      {"child outside the index",
       [&](std::string&, std::string& i) { Put32(i, root * 812 + 10, 99999); }, "outside"},
      {"free list cycle",
       [](std::string& d, std::string&) { Put32(d, Get32(d, 0) * 30, Get32(d, 0)); },
       "appears twice"},
      {"used record with a free link",
       [](std::string& d, std::string&) {
         // Starts at 1 because the first bytes of record 0 hold the head of the free list. The
         // loop has no bound, so the file must contain a record whose link is 0.
         for (size_t n = 1;; ++n) {
           if (Get32(d, n * 30) == 0) {
             Put32(d, n * 30, 12345678);
             return;
           }
         }
       },
       "not on the free list"},
      {"index entry for another CRC",
       [](std::string& d, std::string&) {
         for (size_t n = 1;; ++n) {
           if (Get32(d, n * 30) == 0) {
             // The CRC follows the link. XOR with a nonzero mask always gives a different value,
             // while the index keeps the old one.
             Put32(d, n * 30 + 4, Get32(d, n * 30 + 4) ^ 0x5A5A);
             return;
           }
         }
       },
       "does not match"},
      {"truncated index", [](std::string&, std::string& i) { i.resize(i.size() - 812); }, "CRC.IX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from fresh copies and writes both files, which undoes the damage of the
    // case before.
    std::string d = dat, i = ix;
    c.damage(d, i);
    WriteFile(Path("CRC.DAT"), d);
    WriteFile(Path("CRC.IX"), i);
    CheckReport r = Check();
    ASSERT_FALSE(r.ok());
    bool named = false;
    for (const auto& p : r.problems) named |= p.find(c.problem) != std::string::npos;
    EXPECT_TRUE(named) << r.problems[0];
  }
}

}  // namespace
}  // namespace qp::crcdb
