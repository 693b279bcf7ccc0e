/*
 * Checks the control record in memory and on its way to and from disk. Two tests set fields and
 * look at the raw bytes, or fill the raw bytes and read fields back. The fixture's tests work in a
 * fresh current directory, load and save the file there and compare whole byte strings, so a
 * change outside the intended field shows too. The file name comes from the SYSTEM environment
 * entry, or is NETMAIL.SYS when that is missing or empty.
 */
#include "common/control_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/dosfs.h"
#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace qp {
namespace {

// 500 bytes where every byte differs from its neighbours, so that a shifted
// or dropped byte shows.
std::string PatternBytes(size_t n) {
  std::string bytes(n, '\0');
  // The step of 7 is odd, so the sequence repeats only after 256 bytes: 3, 10, 17 and so on, with
  // 255 at i = 36 wrapping to 6.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return bytes;
}

std::string BytesOf(const SystemControl& c) {
  return std::string(reinterpret_cast<const char*>(c.bytes().data()), c.bytes().size());
}

// A text field is a length byte followed by room for the text, so an id of 5 letters puts 5 at
// offset 0 and its text from offset 1. 16-bit numbers lie low byte first: 300 = 0x012C gives 0x2C
// at 158 and 0x01 at 159.
TEST(SystemControlTest, FieldsSitAtTheirOffsetsLittleEndian) {
  SystemControl c;
  c.SetSystemId("HUB01");
  c.SetConnectId("NODE07");
  c.SetStartCall(-1);
  c.SetSystemType('H');
  c.SetConnectBps(0x1234);
  c.SetPassword("SECRET");
  c.SetFileTransferActive(true);
  c.SetProtocol("ZAP!");  // cut to its room of 3
  c.SetFunction(300);
  c.SetMsgsIn(0xBEEF);
  const auto& b = c.bytes();
  EXPECT_EQ(b[0], 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[1]), 5), "HUB01");
  EXPECT_EQ(b[9], 6);
  EXPECT_EQ(b[10], 'N');
  EXPECT_EQ(b[34], 0xFF);
  EXPECT_EQ(b[35], 0xFF);
  EXPECT_EQ(b[36], 'H');
  EXPECT_EQ(b[37], 0x34);
  EXPECT_EQ(b[38], 0x12);
  EXPECT_EQ(b[60], 6);
  EXPECT_EQ(b[61], 'S');
  EXPECT_EQ(b[141], 1);
  EXPECT_EQ(b[150], 3);
  EXPECT_EQ(b[153], 'P');
  EXPECT_EQ(b[154], 0);
  EXPECT_EQ(b[158], 0x2C);
  EXPECT_EQ(b[159], 0x01);
  EXPECT_EQ(b[164], 0xEF);
  EXPECT_EQ(b[165], 0xBE);
  EXPECT_EQ(c.StartCall(), -1);
  EXPECT_EQ(c.Protocol(), "ZAP");
  EXPECT_EQ(c.Function(), 300);
}

TEST(SystemControlTest, HostileLengthBytesStayInsideTheirField) {
  SystemControl c;
  // Every length byte now claims 255 characters; the getters have to cut that to the field's room
  // or they would read on into the next field.
  c.bytes().fill(0xFF);
  EXPECT_EQ(c.SystemId().size(), 8u);
  EXPECT_EQ(c.Password().size(), 80u);
  EXPECT_EQ(c.Protocol(), "\xFF\xFF\xFF");
  EXPECT_EQ(c.MsgsIn(), 65535);
  c.bytes()[150] = 0;  // length 0: empty whatever follows
  EXPECT_EQ(c.Protocol(), "");
}

class ControlFileTest : public ::testing::Test {
 protected:
  // Runs also when an ASSERT ends a test early, so an armed fault cannot reach the next test.
  ~ControlFileTest() override { dosfs::faults::Reset(); }
  testing::CurrentTempDir dir_;
  TestPlatform tp_;
};

TEST_F(ControlFileTest, ReadThenWriteReproducesAllBytes) {
  const std::string original = PatternBytes(500);
  dir_.Write("NETMAIL.SYS", original);
  SystemControl c;
  ASSERT_TRUE(LoadSystemControl(&c));
  EXPECT_EQ(ControlFileName(), "NETMAIL.SYS");
  EXPECT_EQ(BytesOf(c), original);
  ASSERT_TRUE(SaveSystemControl(c));
  EXPECT_EQ(dir_.Read("NETMAIL.SYS"), original);

  // Changing one field changes only its bytes; the reserved area stays.
  c.SetConnectId("N2");
  ASSERT_TRUE(SaveSystemControl(c));
  std::string written = dir_.Read("NETMAIL.SYS");
  ASSERT_EQ(written.size(), 500u);
  EXPECT_EQ(written.substr(0, 9), original.substr(0, 9));
  EXPECT_EQ(written.substr(9, 3), std::string("\x02N2", 3));
  // Bytes behind the new, shorter text keep their old values: the setter writes the length and two
  // characters and blanks nothing.
  EXPECT_EQ(written.substr(12), original.substr(12));
}

TEST_F(ControlFileTest, FileSizesAndContents) {
  struct Case {
    std::string name;
    std::string bytes;
    bool ok;
  };
  // The record is the first 500 bytes and the rest of a longer file is ignored; the line end at
  // offsets 300 and 301 must come through untranslated.
  const Case kCases[] = {
      {"500 bytes", PatternBytes(500), true},
      {"600 bytes", PatternBytes(600), true},
      {"499 bytes", PatternBytes(499), false},
      {"empty", "", false},
      {"text with line ends", std::string(300, 'x') + "\r\n" + std::string(300, 'y'), true},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    dir_.Write("NETMAIL.SYS", k.bytes);
    SystemControl c;
    c.SetSystemId("BEFORE");
    EXPECT_EQ(LoadSystemControl(&c), k.ok);
    if (k.ok) {
      EXPECT_EQ(BytesOf(c), k.bytes.substr(0, 500));
    } else {
      EXPECT_EQ(c.SystemId(), "BEFORE");  // a short file leaves the record alone
    }
  }
  std::filesystem::remove(dir_.File("NETMAIL.SYS"));
  SystemControl c;
  EXPECT_FALSE(LoadSystemControl(&c));
}

TEST_F(ControlFileTest, SystemNamesTheFileInUpperCase) {
  const std::pair<std::string, std::string> kCases[] = {
      {"SYSTEM=node.sys", "NODE.SYS"},
      {"SYSTEM=", "NETMAIL.SYS"},
      {"OTHER=x", "NETMAIL.SYS"},
      {"SYSTEM=sub\\hub.sys", "SUB\\HUB.SYS"},
  };
  // The directory exists in lower case while the name asks for SUB, so the lookup has to ignore
  // case.
  std::filesystem::create_directory(dir_.File("sub"));
  for (const auto& [env, name] : kCases) {
    SCOPED_TRACE(env);
    TestPlatform tp({}, {env});
    SystemControl c;
    c.SetSystemId("X");
    ASSERT_TRUE(SaveSystemControl(c));
    EXPECT_EQ(ControlFileName(), name);
    EXPECT_EQ(DetermineControlFileName(), name);
    EXPECT_TRUE(LoadSystemControl(&c));
  }
  EXPECT_TRUE(dir_.Exists("NODE.SYS"));
  EXPECT_TRUE(dir_.Exists("sub/HUB.SYS"));
}

TEST_F(ControlFileTest, FailedWriteKeepsTheOldFile) {
  const std::string original = PatternBytes(500);
  dir_.Write("NETMAIL.SYS", original);
  SystemControl c;
  c.SetSystemId("NEW");
  // The first write fails; a save that emptied the old file before writing would lose the bytes
  // compared below.
  dosfs::faults::FailNth(dosfs::faults::Op::kWrite, 1, dosfs::kDiskWriteError);
  EXPECT_FALSE(SaveSystemControl(c));
  dosfs::faults::Reset();
  EXPECT_EQ(dir_.Read("NETMAIL.SYS"), original);
}

}  // namespace
}  // namespace qp
