/*
 * Pins the 80-column packet that carries a NodeIdent. BuildPacket lays the fields out in 69 data
 * columns and appends an 11-column check over them, TestPacket judges length and check,
 * DecodeNodeIdent reads the fields back, and DisplayLine prepares a line for showing. The tests
 * build a packet from SampleIdent and alter copies of it, so that a rejection can be traced to one
 * change.
 */
#include "comms/packet_format.h"

#include <gtest/gtest.h>

#include <string>

#include "common/text_util.h"

namespace qp {
namespace {

// Version is left at its default, which appears in the packet as 00.00.
NodeIdent SampleIdent() {
  NodeIdent ident;
  ident.NodeAddress = 1234;
  ident.NodeId = "NODE1";
  ident.Password = "SECRET";
  ident.InitFlag = "I";
  ident.Protocol = "Z";
  ident.Archive = "ZIP";
  ident.FunctionNumber = 7;
  ident.ReturnCode = '0';
  return ident;
}

TEST(PacketFormatTest, CheckValueIsTheComplementOfCrc32) {
  EXPECT_EQ(PacketCheckValue("abc"), -891568579);  // CRC-32 of abc is 352441C2
  // The CRC-32 of no bytes is 0, and its complement read as a signed 32-bit number is -1.
  EXPECT_EQ(PacketCheckValue(""), -1);
  EXPECT_EQ(FormatCheckValue(-891568579), "-891568579 ");
  EXPECT_EQ(FormatCheckValue(42), "42         ");

  const std::string data = "abc" + std::string(66, ' ');
  const std::string check = FormatCheckValue(PacketCheckValue(data));
  // Eleven columns fit the longest signed 32-bit value, -2147483648. Shorter values start in the
  // first column, carry no plus sign and are filled with blanks.
  EXPECT_EQ(check.size(), 11u);
  EXPECT_NE(check[0], ' ');
  EXPECT_NE(check[0], '+');
  EXPECT_EQ(TestPacket(data + check), PacketFault::kNone);
}

TEST(PacketFormatTest, BuiltPacketHasTheFieldsInTheirColumns) {
  const std::string packet = BuildPacket(SampleIdent());
  ASSERT_EQ(packet.size(), kPacketLength);
  // Counted from 0, the address starts at column 5, the node id at 15, the password at 23, the
  // function number at 43 and the return code at 46.
  EXPECT_EQ(packet.substr(0, 47), "00.001234      NODE1   SECRET      I Z  ZIP7  0");
  EXPECT_EQ(packet.substr(47, 22), std::string(22, ' '));
  EXPECT_EQ(TestPacket(packet), PacketFault::kNone);

  const NodeIdent back = DecodeNodeIdent(packet);
  EXPECT_EQ(back.Version, "00.00");
  EXPECT_EQ(back.NodeAddress, 1234);
  EXPECT_EQ(back.NodeId, "NODE1");
  EXPECT_EQ(back.Password, "SECRET");
  EXPECT_EQ(back.InitFlag, "I");
  EXPECT_EQ(back.Protocol, "Z");
  EXPECT_EQ(back.Archive, "ZIP");
  EXPECT_EQ(back.FunctionNumber, 7);
  EXPECT_EQ(back.ReturnCode, '0');
}

TEST(PacketFormatTest, RejectedLines) {
  const std::string good = BuildPacket(SampleIdent());
  std::string one_char = good;
  // Column 20 is a blank inside the node id field, so the length stays right and only the check
  // can catch the change.
  one_char[20] = 'X';
  std::string check_changed = good;
  // Column 70 is the second character of the check, which starts at 69. The choice between 1 and 2
  // makes sure that it really changes.
  check_changed[70] = check_changed[70] == '1' ? '2' : '1';
  // A packet whose check is shorter than its 11 columns, moved to the right.
  NodeIdent positive = SampleIdent();
  std::string short_check;
  // Only a negative number of ten digits fills all 11 columns, so the function number is stepped
  // until the check ends in a blank.
  do {
    ++positive.FunctionNumber;
    short_check = BuildPacket(positive);
  } while (short_check.back() != ' ');
  // The same number, moved to the right edge, is rejected: its place in the columns counts as well
  // as its value.
  const std::string left_blanks =
      short_check.substr(0, 69) + PadLeft(TrimTrailingBlanks(short_check.substr(69)), 11);
  NodeIdent wide = SampleIdent();
  wide.Password = std::string(40, 'P');  // beyond the spare columns: a longer packet

  const struct {
    const char* name;
    std::string line;
    PacketFault fault;
  } kCases[] = {
      {"79 characters", good.substr(0, 79), PacketFault::kWrongSize},
      {"81 characters", good + " ", PacketFault::kWrongSize},
      {"empty", "", PacketFault::kWrongSize},
      {"too wide a field", BuildPacket(wide), PacketFault::kWrongSize},
      {"data changed", one_char, PacketFault::kWrongCheck},
      {"check changed", check_changed, PacketFault::kWrongCheck},
      {"check right-aligned", left_blanks, PacketFault::kWrongCheck},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TestPacket(c.line), c.fault);
  }
}

TEST(PacketFormatTest, DecodingIsHostileInputProof) {
  std::string other = BuildPacket(SampleIdent());
  // With a version other than 00.00 the version itself is still read, but the fields checked here
  // stay empty or 0 instead of being taken from columns that may mean something else.
  other.replace(0, 5, "01.00");
  const NodeIdent ident = DecodeNodeIdent(other);
  EXPECT_EQ(ident.Version, "01.00");
  EXPECT_EQ(ident.NodeId, "");
  EXPECT_EQ(ident.Password, "");
  EXPECT_EQ(ident.NodeAddress, 0);
  EXPECT_EQ(ident.FunctionNumber, 0);

  // The line ends inside the address field: the digits present are used, and a field past the end
  // comes back empty.
  const NodeIdent shortline = DecodeNodeIdent("00.00123");
  EXPECT_EQ(shortline.NodeAddress, 123);
  EXPECT_EQ(shortline.NodeId, "");

  // Digits among other characters; control characters trimmed from texts.
  std::string odd = "00.00" + std::string("-12x34    ") + "\x01NODE\x1F  " + std::string(12, ' ');
  // These characters start at column 35, which puts 9x9 in the three function number columns, 43
  // to 45. The letter is skipped and 99 remains.
  odd += "  ZZZZZZ9x9";
  const NodeIdent mixed = DecodeNodeIdent(odd);
  EXPECT_EQ(mixed.NodeAddress, 1234);
  EXPECT_EQ(mixed.NodeId, "NODE");
  EXPECT_EQ(mixed.FunctionNumber, 99);
}

TEST(PacketFormatTest, ShownLinesHideThePasswordAndControlCharacters) {
  const std::string packet = BuildPacket(SampleIdent());
  const std::string shown = DisplayLine(packet);
  EXPECT_EQ(shown.find("SECRET"), std::string::npos);
  // The mask has eight asterisks for a six-letter password, so it doesn't show the real length.
  EXPECT_EQ(shown.substr(0, 31), "00.001234      NODE1   ********");
  EXPECT_EQ(DisplayLine("ENQ"), "ENQ");
  // ESC [2J clears an ANSI screen; with the ESC turned into a dot it is plain text.
  EXPECT_EQ(DisplayLine("a\x1b[2Jb"), "a.[2Jb");
  NodeIdent answer = SampleIdent();
  answer.Password = "";
  EXPECT_EQ(DisplayLine(BuildPacket(answer)), BuildPacket(answer));  // nothing to hide
}

}  // namespace
}  // namespace qp
