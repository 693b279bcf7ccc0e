/*
 * Checks the decoding of message headers and base headers, the creation of the e-mail base with
 * its index, and the reading of a file block by block. Input files are built by the support
 * helpers or from plain strings, and the results are compared field by field or byte by byte. Code
 * that may end in a run-time error is run inside RunProgram, which turns the error into an exit
 * code.
 */
#include "msgbase/message_base.h"

#include <gtest/gtest.h>

#include "msgbase/message_format.h"
#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "platform/runtime.h"
#include "support/message_files.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace qp {
namespace {

using testing::BaseHeaderBlock;
using testing::CurrentTempDir;
using testing::FileExists;
using testing::Message;
using testing::MessageFields;
using testing::ReadFile;
using testing::WriteFile;

TEST(MessageFormatTest, DecodesEveryHeaderField) {
  MessageFields m;
  m.status = '*';
  m.number = 1234;
  m.reference = 99;
  m.blocks = 3;
  m.to = "  JOHN DOE";
  m.from = "JANE\tROE  ";
  m.subject = "RE: TEST";
  m.replied = true;
  m.echo = true;
  // Message builds the header together with its text; the decoder takes just the first block. The
  // names lose the blanks at both ends, but the tab inside JANE\tROE must stay. Date and time are
  // the helper's defaults.
  const std::string block = Message(m).substr(0, kBlockSize);
  const MessageHeader h = DecodeMessageHeader(reinterpret_cast<const uint8_t*>(block.data()));
  EXPECT_EQ(h.status, '*');
  EXPECT_EQ(h.number, 1234);
  EXPECT_EQ(h.reference, 99);
  EXPECT_EQ(h.blocks, 3);
  EXPECT_EQ(h.date, "12-19-91");
  EXPECT_EQ(h.time, "14:05");
  EXPECT_EQ(h.to, "JOHN DOE");
  EXPECT_EQ(h.from, "JANE\tROE");
  EXPECT_EQ(h.subject, "RE: TEST");
  EXPECT_TRUE(h.replied);
  EXPECT_TRUE(h.echo);
}

// The platform and the temporary directory live as long as one test, so files with the same name
// in different tests do not meet.
class MessageBaseFileTest : public ::testing::Test {
 protected:
  TestPlatform platform_;
  CurrentTempDir dir_;
};

TEST_F(MessageBaseFileTest, ReadBaseHeaderDecodesBlockZero) {
  // The lock flag does not keep ReadBaseHeader from decoding the numbers.
  WriteFile("main", BaseHeaderBlock(500, 12, 400, /*locked=*/true) + Message({}));
  auto header = ReadBaseHeader("main");  // opened upper-cased, found in any case
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header->high, 500);
  EXPECT_EQ(header->low, 12);
  EXPECT_EQ(header->count, 400);
  EXPECT_EQ(header->fourth, 0);
}

TEST_F(MessageBaseFileTest, ReadBaseHeaderFailsOnMissingOrShortFiles) {
  // 2 is the DOS code for a file not found. The short file has 127 bytes, one less than a block.
  EXPECT_EQ(ReadBaseHeader("NOSUCH").error(), 2);
  WriteFile("SHORT", BaseHeaderBlock(1, 1, 1).substr(0, 127));
  EXPECT_FALSE(ReadBaseHeader("SHORT").ok());
  WriteFile("EMPTY", "");
  EXPECT_FALSE(ReadBaseHeader("EMPTY").ok());
}

TEST_F(MessageBaseFileTest, EnsureEmailBaseCreatesBaseAndIndex) {
  EXPECT_EQ(RunProgram([] {
              EnsureEmailBase();
              return 0;
            }),
            0);
  const std::string base = ReadFile("$EMAIL");
  // The base is a single block: 16 zero bytes, which decode as MBF zeros, and then blanks.
  ASSERT_EQ(base.size(), 128u);
  EXPECT_EQ(base.substr(0, 16), std::string(16, '\0'));
  EXPECT_EQ(base.substr(16), std::string(112, ' '));
  EXPECT_EQ(ReadFile("$EMAIL.NDX"), std::string(16384, '\0'));
}

TEST_F(MessageBaseFileTest, EnsureEmailBaseLeavesExistingFilesAlone) {
  // Each file is tested for by itself: an existing base is kept while its missing index is still
  // made, and an existing index is kept in turn.
  WriteFile("$EMAIL", "old base");
  EnsureEmailBase();
  EXPECT_EQ(ReadFile("$EMAIL"), "old base");
  EXPECT_EQ(ReadFile("$EMAIL.NDX").size(), 16384u);  // only the index was made

  WriteFile("$EMAIL.NDX", "old index");
  EnsureEmailBase();
  EXPECT_EQ(ReadFile("$EMAIL.NDX"), "old index");
}

TEST_F(MessageBaseFileTest, EnsureEmailBaseWriteFailureIsARunTimeError) {
  // The first write fails with code 101, which must come out as the program's exit code. The reset
  // afterwards keeps the fault setting from reaching later tests.
  dosfs::faults::FailNth(dosfs::faults::Op::kWrite, 1, 101);
  EXPECT_EQ(RunProgram([] {
              EnsureEmailBase();
              return 0;
            }),
            101);
  dosfs::faults::Reset();
}

TEST_F(MessageBaseFileTest, BlockReaderGivesWholeBlocksAcrossChunks) {
  std::string bytes;
  for (int i = 0; i < 5; ++i) bytes += std::string(kBlockSize, static_cast<char>('a' + i));
  bytes += "tail";  // a partial block at the end
  WriteFile("F", bytes);
  auto file = dosfs::File::Open("F", dosfs::OpenMode::kReadOnly);
  ASSERT_TRUE(file.ok());
  // 200 is no multiple of the 128-byte block, so chunk and block ends do not coincide. Checking
  // the first and last byte of each block reveals one that was joined wrongly.
  BlockReader reader(&file.value(), 200);  // chunks smaller than two blocks
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(reader.AtEnd());
    const uint8_t* block = reader.Next();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[0], 'a' + i);
    EXPECT_EQ(block[kBlockSize - 1], 'a' + i);
  }
  // Four bytes are left, so the reader is not yet at its end. Next finds that they do not make a
  // block and returns null; from then on AtEnd is true and further calls also give null.
  EXPECT_FALSE(reader.AtEnd());
  EXPECT_EQ(reader.Next(), nullptr);
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_EQ(reader.Next(), nullptr);
}

// The buffer is sized for the file as it was opened (one block here); what is
// appended after that is read as well.
TEST_F(MessageBaseFileTest, BlockReaderForASmallFileReadsWhatItGrewBy) {
  WriteFile("F", std::string(kBlockSize, 'a'));
  auto file = dosfs::File::Open("F", dosfs::OpenMode::kReadOnly);
  ASSERT_TRUE(file.ok());
  BlockReader reader(&file.value());
  // The file grows from one block to three after the reader was made, so the reader must go on
  // reading until the file itself ends.
  WriteFile("F", std::string(kBlockSize, 'a') + std::string(2 * kBlockSize, 'b'));
  std::string seen;
  while (const uint8_t* block = reader.Next()) seen += static_cast<char>(block[kBlockSize - 1]);
  EXPECT_EQ(seen, "abb");
  EXPECT_TRUE(reader.AtEnd());
}

}  // namespace
}  // namespace qp
