/*
 * Plays the other end of the packet handshake over a simulated line. SendPacket repeats a packet
 * until it reads ACK and then sends EOT; ReceivePacket sends NAK until a good packet has come,
 * then ACK until EOT. Both give up after about 30 seconds or when the carrier goes. Repeats fall
 * on marks of the clock's seconds, so tests that count them set the time of day first.
 */
#include "comms/packet_link.h"

#include <gtest/gtest.h>

#include <string>

#include "comms/modem_control.h"
#include "support/line_fixture.h"

namespace qp {
namespace {

// Unlike the modem control tests, this fixture leaves the carrier up, because the waits under test
// end as soon as it is lost.
class PacketLinkTest : public testing::LineTest {
 protected:
  PacketLinkTest() { EXPECT_TRUE(OpenPort()); }

  static std::string NodePacket() {
    NodeIdent ident;
    ident.NodeAddress = 17;
    ident.NodeId = "NODE1";
    ident.Password = "SECRET";
    ident.Protocol = "Z";
    ident.Archive = "ZIP";
    return BuildPacket(ident);
  }
};

TEST_F(PacketLinkTest, ReadLineDropsNulAndLineFeedAndKeeps255) {
  // The length 7 is needed: without it the string would end at the leading NUL and nothing would
  // be sent.
  modem_.ReceiveAt(Now(), std::string("\0E\nN\0Q\r", 7));
  EXPECT_EQ(ReadLine(port_, 20), "ENQ");
  // 300 kB without an end, as fast as 38400 bps delivers it, then CR.
  for (int i = 0; i < 300; ++i) modem_.ReceiveAt(Now() + i * 25, std::string(1000, 'y'));
  // The CR comes at 7.5 s, well inside the 20 s limit, so the result is a finished line cut to
  // kMaxLineLength and not a timeout.
  modem_.ReceiveAt(Now() + 300 * 25, "\r");
  EXPECT_EQ(ReadLine(port_, 20), std::string(kMaxLineLength, 'y'));
}

// Text without its CR is thrown away, whether the time runs out or the carrier goes, so a caller
// can't mistake half a word for a reply.
TEST_F(PacketLinkTest, ReadLineWithoutCarriageReturnIsEmpty) {
  const int64_t start = Now();
  modem_.ReceiveAt(Now(), "ACK");  // no CR before the time runs out
  EXPECT_EQ(ReadLine(port_, 5), "");
  EXPECT_GE(Now() - start, 5000);
  EXPECT_LE(Now() - start, 6100);

  modem_.ReceiveAt(Now(), "AC");
  modem_.CarrierAt(Now() + 500, false);
  EXPECT_EQ(ReadLine(port_, 0), "");  // no limit: only the carrier ends it
}

TEST_F(PacketLinkTest, CheckPacketMessages) {
  const std::string good = NodePacket();
  EXPECT_TRUE(CheckPacket(good));
  EXPECT_NE(Screen().find("Packet CRC Ok"), std::string::npos);

  // One character too many is reported as a wrong size, with both lengths and the line itself, in
  // which the password is masked.
  EXPECT_FALSE(CheckPacket(good + "X"));
  const std::string screen = Screen();
  EXPECT_NE(
      screen.find("Length(Packet):= 81\nPacketLength  := 80\n\"00.0017        NODE1   ********"),
      std::string::npos);
  EXPECT_NE(screen.find("Packet not correct size!"), std::string::npos);
  EXPECT_EQ(screen.find("SECRET"), std::string::npos);

  std::string bad = good;
  // Column 30 is a blank in the password field; filling it keeps the length at 80, so the CRC
  // message appears and not the size message.
  bad[30] = 'Q';
  EXPECT_FALSE(CheckPacket(bad));
  EXPECT_NE(Screen().find("Packet CRC ERROR!"), std::string::npos);
}

TEST_F(PacketLinkTest, SendPacketRepeatsAtThreeSecondMarksAndGivesUpAfter30) {
  // Thirty seconds from second 1 end at second 31, before the mark at 33, so the send at 30 is the
  // last.
  SetTime(12, 0, 1, 50);
  const int64_t start = Now();
  EXPECT_FALSE(SendPacket(port_, "PKT"));
  // At once (second 1), then at 3, 6, ..., 30: eleven sends, one per mark.
  std::string eleven;
  for (int i = 0; i < 11; ++i) eleven += "PKT\r";
  EXPECT_EQ(modem_.sent(), eleven);
  EXPECT_GE(Now() - start, 30000);
  EXPECT_LE(Now() - start, 31100);
  EXPECT_EQ(modem_.sent().find("EOT"), std::string::npos);
}

TEST_F(PacketLinkTest, SendPacketEndsWithThreeEotsWhenAcked) {
  // The NAK is read first and neither ends the wait nor causes an extra send: a single PKT goes
  // out before the ACK is seen.
  modem_.AddReply("PKT\r", "NAK\rACK\r", 300);
  EXPECT_TRUE(SendPacket(port_, "PKT"));
  EXPECT_EQ(modem_.sent(), "PKT\rEOT\rEOT\rEOT\r");
  EXPECT_NE(Screen().find("ACK Received\nSending EOT"), std::string::npos);
}

TEST_F(PacketLinkTest, ReceivePacketNaksAcksAndStopsAtEot) {
  // Second 3 is no mark, so nothing goes out at once; ReceivePacket holds its first NAK until
  // second 5, whereas SendPacket sends straight away.
  SetTime(8, 30, 3);
  const int64_t start = Now();
  const std::string packet = NodePacket();
  // Noise first, then the packet at 6.5 s (second 9), EOT at 12 s (second 15).
  modem_.ReceiveAt(start + 1000, "garbage\r");
  modem_.ReceiveAt(start + 6500, packet + "\r");
  modem_.ReceiveAt(start + 12000, "EOT\r");
  EXPECT_EQ(ReceivePacket(port_), packet);
  // NAK at second 5, ACK at seconds 10 and 15.
  EXPECT_EQ(modem_.sent(), "NAK\rACK\rACK\r");
  EXPECT_NE(Screen().find("EOT Received"), std::string::npos);
}

TEST_F(PacketLinkTest, NakAndAckShareTheMark) {
  // Second 10 is itself a mark, so the NAK goes out at once and uses it up. EOT arrives at second
  // 16, between the marks at 15 and 20, which leaves room for exactly one ACK.
  SetTime(8, 30, 10);
  const std::string packet = NodePacket();
  modem_.ReceiveAt(Now() + 300, packet + "\r");  // still in second 10
  modem_.ReceiveAt(Now() + 6000, "EOT\r");
  EXPECT_EQ(ReceivePacket(port_), packet);
  EXPECT_EQ(modem_.sent(), "NAK\rACK\r");  // ACK waits for the mark at 15
}

TEST_F(PacketLinkTest, ReceivePacketLimits) {
  const std::string packet = NodePacket();
  {
    SCOPED_TRACE("valid packet, no EOT: returned after 30 s");
    const int64_t start = Now();
    modem_.ReceiveAt(start + 2000, packet + "\r");
    // A missing EOT costs the full 30 s but not the packet, which has already passed its check.
    EXPECT_EQ(ReceivePacket(port_), packet);
    EXPECT_GE(Now() - start, 30000);
    EXPECT_LE(Now() - start, 31100);
  }
  {
    SCOPED_TRACE("only bad packets: empty after 30 s");
    const int64_t start = Now();
    std::string bad = packet;
    // Column 10 is a blank in the address field, so the length stays right and the check fails.
    bad[10] = '9';
    for (int s = 0; s < 40; s += 3) modem_.ReceiveAt(start + s * 1000, bad + "\r");
    EXPECT_EQ(ReceivePacket(port_), "");
    EXPECT_LE(Now() - start, 31100);
    // The last bad packet is due at 39 s; 15 s after a wait of about 30 s it has arrived, and the
    // flush removes it before the next case.
    tp_.clock().Advance(15000);
    port_.FlushReceive();
  }
  {
    SCOPED_TRACE("carrier lost");
    const int64_t start = Now();
    modem_.CarrierAt(start + 4000, false);
    EXPECT_EQ(ReceivePacket(port_), "");
    EXPECT_LE(Now() - start, 4100);
    EXPECT_NE(Screen().find("Carrier lost"), std::string::npos);
  }
}

TEST_F(PacketLinkTest, NoiseWithoutACarriageReturnEndsBothWaitsInTime) {
  // A byte every half second and never a CR, from every second of the
  // minute: each wait ends within its 30 seconds and the 20-second line read
  // in progress, however the seconds count wraps.
  const std::string packet = NodePacket();
  for (int second = 0; second < 60; ++second) {
    SCOPED_TRACE(second);
    SetTime(10, 0, second, 50);
    int64_t start = Now();
    // The noise runs on to 119.5 s, past the 52 s allowed below, so the wait has to end by its own
    // limits and not because the line fell silent.
    for (int i = 1; i < 240; ++i) modem_.ReceiveAt(start + i * 500, "x");
    EXPECT_EQ(ReceivePacket(port_), "");
    EXPECT_LE(Now() - start, 31000 + 21000);
    tp_.clock().Advance(80000);
    port_.FlushReceive();
    start = Now();
    for (int i = 1; i < 240; ++i) modem_.ReceiveAt(start + i * 500, "x");
    EXPECT_FALSE(SendPacket(port_, packet));
    EXPECT_LE(Now() - start, 31000 + 21000);
    tp_.clock().Advance(80000);
    port_.FlushReceive();
  }
}

TEST_F(PacketLinkTest, SendPacketStopsAtCarrierLoss) {
  const int64_t start = Now();
  modem_.CarrierAt(start + 2000, false);
  EXPECT_FALSE(SendPacket(port_, "PKT"));
  // The loss is noticed within 100 ms rather than when the 30 s run out.
  EXPECT_LE(Now() - start, 2100);
  EXPECT_NE(Screen().find("Carrier lost"), std::string::npos);
}

}  // namespace
}  // namespace qp
