// The call recording's text format: every byte survives it, and a written
// file parses back in order.
#include "comms/recording.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/temp_dir.h"

namespace qp::comms {
namespace {

// Bytes that can't stand as plain text are escaped. The first string shows each form: CR and LF
// become letters after a backslash, a backslash is doubled, and 0xFF becomes x and two hex digits.
TEST(RecordingTest, EveryByteSurvivesTheTextFormat) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string back;
  ASSERT_TRUE(UnescapeBytes(EscapeBytes(all), &back));
  EXPECT_EQ(back, all);
  EXPECT_EQ(EscapeBytes("OK\r\n\\\xff"), "OK\\r\\n\\\\\\xff");
  // A backslash with nothing after it, one hex digit, a character that is no hex digit and an
  // unknown letter must each be refused, not passed through as text.
  for (const char* bad : {"\\", "\\x4", "\\xg0", "\\q"}) EXPECT_FALSE(UnescapeBytes(bad, &back));
}

TEST(RecordingTest, WrittenFileParsesBackInOrder) {
  qp::testing::TempDir dir;  // of this run alone: /tmp is shared
  const std::string path = dir.File("recording_test.call");
  {
    RecordingWriter writer({"2027-01-01T00:00:00.000Z", "192.0.2.7:40512", "/run/line", true});
    // This signal comes back as item 0 below, ahead of those written after Open.
    writer.Signal(0, "RING", 1);  // before the answer: kept until Open
    ASSERT_TRUE(writer.Open(path));
    writer.Signal(3.0, "DCD", 1);
    // The flag gives the direction: true marks bytes from the caller, as item 3 shows below.
    writer.Bytes(3.5, false, "\r\nHub 12:00\r\n");
    writer.Bytes(4.25, true, "ENQ\xff");
    writer.End(9, "caller");
  }
  std::FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_TRUE(f);
  std::string text(4096, '\0');
  // fread returns the number of bytes read, and the resize cuts the unused rest of the buffer so
  // that the parser sees no trailing NULs.
  text.resize(std::fread(text.data(), 1, text.size(), f));
  std::fclose(f);
  Recording recording;
  std::string error;
  ASSERT_TRUE(ParseRecording(text, &recording, &error)) << error;
  EXPECT_EQ(recording.header.peer, "192.0.2.7:40512");
  EXPECT_TRUE(recording.header.telnet);
  ASSERT_EQ(recording.items.size(), 5u);
  // A signal keeps its name in bytes, the same member that holds the data of a byte record.
  EXPECT_EQ(recording.items[0].bytes, "RING");
  EXPECT_EQ(recording.items[2].bytes, "\r\nHub 12:00\r\n");
  EXPECT_EQ(recording.items[3].kind, RecordedItem::Kind::kFromCaller);
  EXPECT_EQ(recording.items[3].bytes, "ENQ\xff");
  EXPECT_DOUBLE_EQ(recording.items[3].seconds, 4.25);
  EXPECT_EQ(recording.items[4].kind, RecordedItem::Kind::kEnd);

  struct Bad {
    const char* text;
    const char* error;
  };
  const Bad bads[] = {
      {"", "empty file"},
      {"hello\n", "line 1: not a call recording (qpcall 1)"},
      {"qpcall 1\nsoon caller x\n", "line 2: bad time"},
      {"qpcall 1\n1.0 caller \\x\n", "line 2: bad escape"},
      {"qpcall 1\n1.0 DCD on\n", "line 2: bad signal value"},
      {"qpcall 1\n2.0 DCD 1\n1.0 DCD 0\n", "line 3: time goes backwards"},
  };
  // Each message gives the line, counted from 1 with the signature line included; an empty text
  // has no line to name.
  for (const Bad& bad : bads) {
    EXPECT_FALSE(ParseRecording(bad.text, &recording, &error)) << bad.text;
    EXPECT_EQ(error, bad.error);
  }
  // A note line and a record of an unknown kind don't make the parse fail, unlike a bad value in a
  // known kind such as DCD.
  EXPECT_TRUE(ParseRecording("qpcall 1\n# note\n1.0 FUTURE x\n", &recording, &error));
  // Colons can't stay in the name: they vanish from the time, become hyphens in the address, and
  // the one before the port becomes an underscore. The brackets are dropped.
  EXPECT_EQ(RecordingFileName("2027-01-01T10:00:00.123Z", "[2001:db8::1]:23"),
            "20270101T100000.123Z_2001-db8--1_23.call");
}

TEST(RecordingTest, ARecordingStopsAtItsLimitWithACut) {
  qp::testing::TempDir dir;
  const std::string path = dir.File("recording_limit_test.call");
  constexpr uint64_t kLimit = 64 * 1024;
  {
    // Each noise chunk below turns into 16,384 characters, and four of them alone make 65,536, the
    // whole limit. With the header in the file as well, the cut falls no later than the fourth
    // chunk.
    RecordingWriter writer({"2027-01-01T00:00:00.000Z", "192.0.2.7:40512", "/run/line", false});
    writer.set_limit_bytes(kLimit);
    ASSERT_TRUE(writer.Open(path));
    writer.Bytes(0.5, false, "Hub\r\n");
    // A megabyte of noise, each byte escaped to four characters.
    for (int i = 0; i < 256; ++i) writer.Bytes(1 + i * 0.01, true, std::string(4096, '\x01'));
    // Comes after the cut and so isn't recorded: below, the cut stands directly before the end
    // record, which is still written.
    writer.Signal(9, "DCD", 0);
    EXPECT_TRUE(writer.cut());
    writer.End(9.5, "caller");
  }
  std::FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_TRUE(f);
  // The buffer is far larger than the limit, so a file that grew past it would show up in the size
  // check instead of being cut off by the read.
  std::string text(1 << 20, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), f));
  std::fclose(f);
  // The 64 bytes leave room for the closing records, which may pass the limit.
  EXPECT_LE(text.size(), kLimit + 64);
  Recording recording;
  std::string error;
  ASSERT_TRUE(ParseRecording(text, &recording, &error)) << error;
  ASSERT_GE(recording.items.size(), 3u);
  const RecordedItem& cut = recording.items[recording.items.size() - 2];
  EXPECT_EQ(cut.kind, RecordedItem::Kind::kCut);
  EXPECT_EQ(cut.value, static_cast<long>(kLimit));
  EXPECT_EQ(recording.items.back().kind, RecordedItem::Kind::kEnd);
}

}  // namespace
}  // namespace qp::comms
