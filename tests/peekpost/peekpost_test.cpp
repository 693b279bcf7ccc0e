/*
 * Runs the whole PEEKPOST program on small message files and compares its exit code, its screen
 * output and the dump in MESSAGES.OUT. Helpers build the messages and the expected entries, and
 * PeekPostTest::Run starts the program on a fresh test platform each time. The cases cover packets
 * and message bases, the /CARD option, the limits on lines and blocks, damaged input, and failures
 * of input and output. Exit code 99 stands for files that cannot be opened or used, while a failed
 * write ends with the run-time error's own code.
 */
#include "peekpost/peekpost.h"

#include <gtest/gtest.h>

#include <random>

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
using testing::Lines;
using testing::Message;
using testing::MessageFields;
using testing::ReadFile;
using testing::WriteFile;

// Both are 80 characters long, more than the 72 that a dumped text line can have, so message text
// cannot be mistaken for a rule or an end line.
const std::string kRule(80, '-');
const std::string kEnd(80, '=');

MessageFields Hello() {
  MessageFields m;
  m.status = '*';
  m.number = 17;
  m.reference = 3;
  m.from = "JANE ROE";
  m.to = "JOHN DOE";
  m.subject = "GREETINGS";
  m.replied = true;
  m.echo = true;
  m.text = Lines({"Hello John,", "", "how are you?"});
  return m;
}

// Expected dump of Hello(). Blocks is 2 because the header block counts along with the one text
// block; card mode only puts a line before and after the entry.
std::string HelloEntry(bool card) {
  std::string e;
  if (card) e += "#CARD\r\n";
  e += kRule + "\r\n";
  e += "* Number: 17  RefNum: 3 Blocks: 2 Had Replys: TRUE\r\n";
  e += "FROM: JANE ROE                      12-19-91 14:05  ECHO\r\n";
  e += "TO  : JOHN DOE\r\n";
  e += "SUBJ: GREETINGS\r\n";
  e += kRule + "\r\n";
  e += "Hello John,\r\n\r\nhow are you?\r\n";
  e += kEnd + "\r\n";
  if (card) e += "#ENDCARD\r\n";
  return e;
}

// Fields not set here keep the defaults of MessageFields, which appear in a dump as SYSOP, ALL and
// HELLO.
MessageFields Plain(int32_t number, std::string text = {}) {
  MessageFields m;
  m.number = number;
  m.text = std::move(text);
  return m;
}

// The text lines of a message's entry (between the second rule and the end).
std::vector<std::string> EntryLines(const std::string& entry) {
  // The search starts at offset 80, past the beginning of the first rule, and so finds the second
  // one; the text begins after that rule and its CR LF. In a dump with several messages the first
  // end line stops the walk, so only the first entry's lines are returned.
  const size_t start = entry.find(kRule + "\r\n", kRule.size()) + kRule.size() + 2;
  const size_t stop = entry.find(kEnd);
  std::vector<std::string> lines;
  for (size_t pos = start; pos < stop;) {
    const size_t eol = entry.find("\r\n", pos);
    lines.push_back(entry.substr(pos, eol - pos));
    pos = eol + 2;
  }
  return lines;
}

class PeekPostTest : public ::testing::Test {
 protected:
  int Run(std::vector<std::string> params) {
    // Each run has its own platform, so output_ has to be copied before the platform goes out of
    // scope; it holds the screen of the latest run only.
    TestPlatform platform(std::move(params));
    const int code = RunProgram([&] { return PeekPostMain(platform.platform()); });
    output_ = platform.output();
    return code;
  }

  CurrentTempDir dir_;
  std::string output_;
};

TEST_F(PeekPostTest, DumpsAPacketAndABaseInBothModes) {
  const std::string messages = Message(Hello()) + Message(Plain(18, Lines({"second"})));
  WriteFile("PACKET.PKT", messages);
  WriteFile("MAIN", BaseHeaderBlock(18, 17, 2) + messages);
  const std::string second = kRule +
                             "\r\n  Number: 18  RefNum: 0 Blocks: 2 Had Replys: FALSE\r\n"
                             "FROM: SYSOP                         12-19-91 14:05\r\n"
                             "TO  : ALL\r\nSUBJ: HELLO\r\n" +
                             kRule + "\r\nsecond\r\n" + kEnd + "\r\n";
  // The packet and the base must give the same dump: the base header block adds no entry. The
  // lower-case name must find the file MAIN.
  for (const char* input : {"PACKET.PKT", "main"}) {
    SCOPED_TRACE(input);
    ASSERT_EQ(Run({input}), 0);
    EXPECT_EQ(ReadFile("MESSAGES.OUT"), HelloEntry(false) + second);
    // A bare CR ends the progress text, so the next number overwrites it on the same screen line.
    EXPECT_NE(output_.find("Message 17\r"), std::string::npos);
    EXPECT_NE(output_.find("Message 18\r\n\nMessages copied to MESSAGES.OUT text file.\n"),
              std::string::npos)
        << output_;

    ASSERT_EQ(Run({input, "/card"}), 0);  // any letter case; replaces the file
    EXPECT_EQ(ReadFile("MESSAGES.OUT"), HelloEntry(true) + "#CARD\r\n" + second + "#ENDCARD\r\n");
  }
}

TEST_F(PeekPostTest, CardOptionCountsOnlyAsTheSecondParameter) {
  WriteFile("P", Message(Hello()));
  ASSERT_EQ(Run({"P", "/cardx"}), 0);
  EXPECT_EQ(ReadFile("MESSAGES.OUT"), HelloEntry(false));
  WriteFile("/CARD", "");
  EXPECT_EQ(Run({"/CARD", "P"}), 99);  // the first parameter is the file name
}

TEST_F(PeekPostTest, LinesAreCutAt72CharactersAnd98Lines) {
  // 0xE3 ends a line in message text. The eight characters beyond 72 are lost and do not wrap, so
  // the control-character line is still the second.
  std::string text = std::string(80, 'x') + '\xE3';
  text += std::string("\x01\tcontrol\x1b kept") + '\xE3';
  // Together with the two lines above this makes 120 lines; the dump keeps 98, and the last of
  // them is numbered 98 as well.
  for (int i = 3; i <= 120; ++i) text += "line " + std::to_string(i) + '\xE3';
  WriteFile("P", Message(Plain(1, text)));
  ASSERT_EQ(Run({"P"}), 0);
  const std::vector<std::string> lines = EntryLines(ReadFile("MESSAGES.OUT"));
  ASSERT_EQ(lines.size(), 98u);
  EXPECT_EQ(lines[0], std::string(72, 'x'));
  EXPECT_EQ(lines[1], "\x01\tcontrol\x1b kept");
  EXPECT_EQ(lines[97], "line 98");
}

TEST_F(PeekPostTest, TextAfterTheLastLineEndIsDropped) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // Text counts as a line only once its line end is reached, so the unfinished rest vanishes. Line
  // ends alone give empty lines, and 300 of them are still held to 98.
  const Case cases[] = {
      {"no line end at all", {}},
      {Lines({"one"}) + "unfinished", {"one"}},
      {"", {}},
      {std::string(300, '\xE3'), std::vector<std::string>(98, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    WriteFile("P", Message(Plain(1, c.text)));
    ASSERT_EQ(Run({"P"}), 0);
    EXPECT_EQ(EntryLines(ReadFile("MESSAGES.OUT")), c.lines);
  }
}

TEST_F(PeekPostTest, LongMessagesKeep56TextBlocksAndTheNextMessageFollows) {
  std::string text;
  for (int block = 1; block <= 59; ++block) {
    std::string b = "block " + std::to_string(block) + ":";
    // Each text block holds exactly one line: label, dashes and the line end fill all of its
    // bytes.
    text += b + std::string(kBlockSize - 1 - b.size(), '-') + '\xE3';
  }
  MessageFields big = Plain(1, text);
  ASSERT_EQ(Message(big).size(), 60 * kBlockSize);
  WriteFile("P", Message(big) + Message(Plain(2, Lines({"after"}))));
  ASSERT_EQ(Run({"P"}), 0);
  const std::string out = ReadFile("MESSAGES.OUT");
  // The dump reports 57 blocks, the header plus the 56 text blocks kept, and not the 60 in the
  // file. The three blocks left over must be skipped for message 2 to be found.
  EXPECT_NE(out.find(" Number: 1  RefNum: 0 Blocks: 57 "), std::string::npos);
  const std::vector<std::string> lines = EntryLines(out);
  ASSERT_EQ(lines.size(), 56u);
  // The label has 9 characters, so 63 dashes remain of the 72.
  EXPECT_EQ(lines.back(), "block 56:" + std::string(72 - 9, '-'));
  EXPECT_NE(out.find(" Number: 2 "), std::string::npos);
  EXPECT_NE(out.find("\r\nafter\r\n"), std::string::npos);
}

TEST_F(PeekPostTest, BlockCountsOfZeroAndOneHaveNoText) {
  for (int blocks : {0, 1}) {
    SCOPED_TRACE(blocks);
    MessageFields m = Plain(5);
    // The stored count is overridden here. Zero and one behave alike: there is no text to read,
    // and the next header is expected directly after this one.
    m.blocks = blocks;
    // The block after the header is read as the next message's header.
    WriteFile("P", Message(m) + Message(Plain(6, Lines({"six"}))));
    ASSERT_EQ(Run({"P"}), 0);
    const std::string out = ReadFile("MESSAGES.OUT");
    EXPECT_NE(out.find(" Blocks: " + std::to_string(blocks) + " "), std::string::npos);
    EXPECT_NE(out.find(" Number: 6 "), std::string::npos);
    EXPECT_TRUE(EntryLines(out).empty());  // the first entry's lines
  }
}

TEST_F(PeekPostTest, DamagedFilesDumpWhatCanBeRead) {
  // Each message is a header and one text block, four blocks in all. Cutting at three blocks and
  // 60 bytes therefore hits the text of the second message, which still gets its entry.
  const std::string two = Message(Plain(1, Lines({"one"}))) + Message(Plain(2, Lines({"two"})));
  MessageFields claims = Plain(3, Lines({"three"}));
  claims.blocks = 255;
  struct Case {
    const char* what;
    std::string bytes;
    int entries;
    bool warning;
  };
  // The warning is expected where a header block is the last thing in the file. A text block that
  // is cut short, or a count of 255 that runs past the end, gives an entry without it, and every
  // case still ends with code 0.
  const Case cases[] = {
      {"a partial block after the messages", two + "junk", 2, false},
      {"a last header with no text after it", two + Message(Plain(3)).substr(0, kBlockSize), 3,
       true},
      {"a text block cut short", two.substr(0, 3 * kBlockSize + 60), 2, false},
      {"a block count beyond the file", Message(claims), 1, false},
      {"random bytes everywhere", std::string(5 * kBlockSize, '\xE3'), 1, false},
      {"a single header block", Message(Plain(9)).substr(0, kBlockSize), 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile("P", c.bytes);
    ASSERT_EQ(Run({"P"}), 0);
    const std::string out = ReadFile("MESSAGES.OUT");
    size_t entries = 0;
    // Entries are counted by their end lines. Going on from pos + 1 cannot count one twice, as
    // only 79 of its characters are left.
    for (size_t pos = out.find(kEnd); pos != std::string::npos; pos = out.find(kEnd, pos + 1)) {
      ++entries;
    }
    EXPECT_EQ(entries, static_cast<size_t>(c.entries));
    EXPECT_EQ(output_.find("\a\aCould not find a valid message header in the message base!\n") !=
                  std::string::npos,
              c.warning)
        << output_;
    EXPECT_NE(output_.find("Messages copied to MESSAGES.OUT text file."), std::string::npos);
  }
}

// Cut and scrambled inputs: every run must end normally (or with 99 for an
// input shorter than a block) with no read outside a buffer.
TEST_F(PeekPostTest, CutAndRandomInputsEndCleanly) {
  const std::string packet = Message(Hello()) + Message(Plain(2, Lines({"a", "b"}))) +
                             Message(Plain(3, std::string(300, 'x')));
  // Cuts move in steps of 7 from an empty file up to the packet's length. The result changes at
  // one block: 126 bytes give 99, 133 give 0.
  for (size_t cut = 0; cut <= packet.size(); cut += 7) {
    WriteFile("P", packet.substr(0, cut));
    const int code = Run({"P"});
    ASSERT_EQ(code, cut < kBlockSize ? 99 : 0) << cut;
  }
  // The fixed seed makes every run use the same inputs. Sizes reach almost 70 blocks, beyond the
  // 57 kept for one message.
  std::mt19937 random(4);
  for (int i = 0; i < 40; ++i) {
    std::string bytes(random() % (70 * kBlockSize), '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    WriteFile("R", bytes);
    ASSERT_EQ(Run({"R", "/CARD"}), bytes.size() < kBlockSize ? 99 : 0) << i;
  }
}

TEST_F(PeekPostTest, BaseHeaderOnlyGivesAnEmptyDump) {
  WriteFile("MAIN", BaseHeaderBlock(0, 0, 0));
  ASSERT_EQ(Run({"MAIN"}), 0);
  // An empty base is no error: the output file is created and stays empty.
  EXPECT_EQ(ReadFile("MESSAGES.OUT"), "");
}

TEST_F(PeekPostTest, LockedBaseIsTakenAsAPacket) {
  // With the lock flag set, block 0 is no longer recognised as a base header and is handled as a
  // message; the real message after it is still dumped.
  WriteFile("MAIN", BaseHeaderBlock(1, 1, 1, /*locked=*/true) + Message(Plain(1, Lines({"x"}))));
  ASSERT_EQ(Run({"MAIN"}), 0);
  const std::string out = ReadFile("MESSAGES.OUT");
  // The base header is dumped as a first entry: status byte of MBF zero.
  EXPECT_EQ(out.find(kRule + "\r\n"), 0u);
  EXPECT_NE(out.find(" Number: 1  RefNum: 0 "), std::string::npos);
  EXPECT_NE(out.find("\r\nx\r\n"), std::string::npos);
}

TEST_F(PeekPostTest, UnreadableInputEndsWith99WithoutOutput) {
  WriteFile("ONE", "x");
  for (const char* input : {"NOSUCH", "ONE"}) {
    SCOPED_TRACE(input);
    EXPECT_EQ(Run({input}), 99);
    EXPECT_NE(output_.find("Error opening message packet/base!\n"), std::string::npos);
    // The input is checked before the output is created, so a failed run leaves no dump file
    // behind.
    EXPECT_FALSE(FileExists("MESSAGES.OUT"));
  }
}

TEST_F(PeekPostTest, OutputThatCannotBeCreatedEndsWith99) {
  WriteFile("P", Message(Hello()));
  // A directory of that name makes creating the file fail.
  std::filesystem::create_directory("MESSAGES.OUT");
  EXPECT_EQ(Run({"P"}), 99);
  EXPECT_NE(output_.find("Error opening MESSAGES.OUT!\n"), std::string::npos);
}

TEST_F(PeekPostTest, FailedWriteOfTheDumpIsARunTimeError) {
  WriteFile("P", Message(Hello()));
  // Only the first write fails, so the error report can still be written to ERROR.ERR after it.
  dosfs::faults::FailNth(dosfs::faults::Op::kWrite, 1, 101);
  EXPECT_EQ(Run({"P"}), 101);
  dosfs::faults::Reset();
  EXPECT_NE(ReadFile("ERROR.ERR").find("I/O ERROR: Disk write error"), std::string::npos);
}

TEST_F(PeekPostTest, NoParameterShowsTheUsage) {
  EXPECT_EQ(Run({}), 0);
  EXPECT_NE(output_.find("Usage:\n\n    PEEKPOST messagefile [/CARD]\n\n"), std::string::npos)
      << output_;
  EXPECT_FALSE(FileExists("MESSAGES.OUT"));
}

}  // namespace
}  // namespace qp
