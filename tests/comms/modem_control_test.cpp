/*
 * Runs the modem dialogue against a simulated line: parsing result lines, reading edited lines,
 * answering rings, repeating a command until OK and hanging up. A fixture test schedules modem
 * bytes with ReceiveAt or AddReply, or pushes keys, then makes a call that waits on the simulated
 * clock. It then checks the result, the bytes sent, the screen text or the time spent. Input has
 * to be scheduled before the call, because the call itself moves the clock on.
 */
#include "comms/modem_control.h"

#include <gtest/gtest.h>

#include <string>

#include "support/line_fixture.h"

namespace qp {
namespace {

// Leaves the port open with no carrier, the state of a line waiting for a call. Tests that need a
// carrier raise it themselves.
class ModemControlTest : public testing::LineTest {
 protected:
  ModemControlTest() {
    // ASSERT macros can't be used in a constructor, so a failed open is only recorded here and the
    // test body still runs.
    EXPECT_TRUE(OpenPort());
    modem_.set_carrier(false);
    io_.Settle();
  }
};

// The odd speeds pin the fallbacks: 14400 and 1 both give 19200, while 57600 and a missing number
// give 300. Lines that don't start with CONNECT in capitals give speed 0. The text comes back
// unchanged in each row, so a caller can still show it.
TEST(ParseConnectTest, ResultLines) {
  const struct {
    const char* text;
    uint16_t speed;
    bool arq;
  } kCases[] = {
      {"CONNECT 2400/ARQ", 2400, true},
      {"CONNECT 1200", 1200, false},
      {"CONNECT 19200", 19200, false},
      {"CONNECT 38400", 38400, false},
      {"CONNECT 14400", 19200, false},
      {"CONNECT", 300, false},
      {"CONNECT 9600\\REL", 9600, true},
      {"CONNECT 1", 19200, false},
      {"CONNECT 57600", 300, false},
      {"NO CARRIER", 0, false},
      {"BUSY", 0, false},
      {"", 0, false},
      {"connect 2400", 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const ConnectResult r = ParseConnect(c.text);
    EXPECT_EQ(r.speed, c.speed);
    EXPECT_EQ(r.arq, c.arq);
    EXPECT_EQ(r.text, c.text);
  }
}

TEST_F(ModemControlTest, ReadModemLineEditsAndBoundsTheLine) {
  // Backspace removes X, DEL removes T and the 0x01 is dropped, which leaves A and Z when the CR
  // ends the line.
  modem_.ReceiveAt(Now(), "AX\bT\x7f\x01Z\rtail\n");
  ModemLine line = ReadModemLine(port_, 5);
  EXPECT_EQ(line.text, "AZ");
  EXPECT_FALSE(line.timed_out);
  EXPECT_EQ(ReadModemLine(port_, 5).text, "tail");  // LF returns at once

  // 100,000 characters arrive within 2.5 s and the CR follows, inside the 5 s limit. The surplus
  // is dropped without ending the line or counting as a timeout.
  for (int i = 0; i < 100; ++i) modem_.ReceiveAt(Now() + i * 25, std::string(1000, 'x'));
  modem_.ReceiveAt(Now() + 100 * 25, "\r");
  line = ReadModemLine(port_, 5);
  EXPECT_FALSE(line.timed_out);
  EXPECT_EQ(line.text, std::string(kMaxLineLength, 'x'));

  // Characters without an end: returned when the limit has passed.
  const int64_t start = Now();
  modem_.ReceiveAt(Now(), "RIN");
  // ReadLine in the packet code returns nothing without a CR; here the partial text is kept, and
  // only timed_out tells it from a finished line.
  line = ReadModemLine(port_, 5);
  EXPECT_TRUE(line.timed_out);
  EXPECT_EQ(line.text, "RIN");
  EXPECT_GE(Now() - start, 5000);
  EXPECT_LE(Now() - start, 6100);
}

TEST_F(ModemControlTest, LocalKeysTypeIntoTheLine) {
  tp_.keyboard().PushText("OK\r");
  EXPECT_EQ(ReadModemLine(port_, 5).text, "OK");
}

TEST_F(ModemControlTest, WaitConnectSkipsEchoAndEmptyLines) {
  modem_.ReceiveAt(Now() + 200, "ATA\r\r\n\r\nCONNECT 2400/ARQ\r\n");
  // Starts as true so that the check below proves WaitConnect writes it on success too.
  bool timed_out = true;
  const ConnectResult r = WaitConnect(port_, 45, &timed_out);
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(r.speed, 2400);
  EXPECT_TRUE(r.arq);
  EXPECT_EQ(r.text, "CONNECT 2400/ARQ");
}

// Lines that are no result must not extend the wait. On giving up, WaitConnect supplies the text
// NO CARRIER itself and sends a lone CR to the modem.
TEST_F(ModemControlTest, WaitConnectGivesUpAfter45SecondsWhateverComes) {
  const struct {
    const char* name;
    std::string every_second;
  } kCases[] = {{"silence", ""}, {"empty lines", "\r\n\r\n"}, {"echoes", "ATA\r"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const int64_t start = Now();
    if (!c.every_second.empty()) {
      // 70 seconds of input outlast the longest wait allowed below, so the wait can't end because
      // the line fell quiet.
      for (int s = 0; s < 70; ++s) modem_.ReceiveAt(start + s * 1000, c.every_second);
    }
    modem_.TakeSent();
    bool timed_out = false;
    const ConnectResult r = WaitConnect(port_, 45, &timed_out);
    EXPECT_TRUE(timed_out);
    EXPECT_EQ(r.text, "NO CARRIER");
    EXPECT_EQ(r.speed, 0);
    EXPECT_EQ(modem_.TakeSent(), "\r");
    const int64_t waited = Now() - start;
    EXPECT_GE(waited, 45000);
    EXPECT_LE(waited, 53000);  // 46 s, the half-second pause and the draining
    // The last scheduled bytes arrive at 69 s. At least 45 s have passed, so 30 more bring them
    // all in, and the flush keeps them out of the next case.
    tp_.clock().Advance(30000);
    port_.FlushReceive();
  }
}

TEST_F(ModemControlTest, WaitForCallAnswersARing) {
  modem_.ReceiveAt(Now() + 3000, "\r\nRING\r\n");
  modem_.AddReply("ATA\r", "ATA\r\r\nCONNECT 9600\r\n", 1000);
  const CallResult call = WaitForCall(port_, 5);
  EXPECT_FALSE(call.timed_out);
  EXPECT_EQ(call.connect.speed, 9600);
  EXPECT_FALSE(call.connect.arq);
  EXPECT_EQ(modem_.sent(), "ATA\r");
  EXPECT_NE(Screen().find("RING"), std::string::npos);
}

// The limit is in minutes, so both rings fall inside it. Returning after the first failed answer
// could not give 2400, because that CONNECT arrives only at 61.5 s.
TEST_F(ModemControlTest, WaitForCallGoesOnAfterAnUnansweredRing) {
  modem_.ReceiveAt(Now() + 1000, "RING\r\n");  // the first ATA gets no answer
  modem_.ReceiveAt(Now() + 60000, "RING\r\n");
  modem_.ReceiveAt(Now() + 61500, "CONNECT 2400\r\n");
  const CallResult call = WaitForCall(port_, 5);
  EXPECT_EQ(call.connect.speed, 2400);
  EXPECT_NE(Screen().find("Waiting for a call..."), std::string::npos);
}

TEST_F(ModemControlTest, RingReportsOnTheirWayBeforeTheAnswerAreNoResult) {
  // A hub slowed down under load reads the first RING late: two more are
  // already on the line when its ATA goes out, ahead of the echo and the
  // CONNECT. The call is answered once, and the ATA never repeated into it.
  modem_.ReceiveAt(Now() + 100, "\r\nRING\r\n");
  modem_.ReceiveAt(Now() + 300, "\r\nRING\r\n");
  modem_.ReceiveAt(Now() + 450, "\r\nRING\r\n");
  modem_.AddReply("ATA\r", "ATA\r\r\nCONNECT 38400\r\n", 200);
  const CallResult call = WaitForCall(port_, 5);
  EXPECT_FALSE(call.timed_out);
  EXPECT_EQ(call.connect.speed, 38400);
  EXPECT_EQ(call.connect.text, "CONNECT 38400");
  EXPECT_EQ(modem_.sent(), "ATA\r");
  EXPECT_EQ(Screen().find("Press F1 to abort."), std::string::npos);
}

// The keys are read in order and used up, which is why none is pending at the end. An abort by F1
// sets timed_out just as a passed limit does.
TEST_F(ModemControlTest, F1EndsTheWaitOtherKeysDoNot) {
  tp_.keyboard().Push(keys::Char('x'));
  tp_.keyboard().Push(keys::Extended(keys::kF2));
  tp_.keyboard().Push(keys::Extended(keys::kF1));
  const CallResult call = WaitForCall(port_, 5);
  EXPECT_TRUE(call.timed_out);
  EXPECT_EQ(call.connect.speed, 0);
  EXPECT_NE(Screen().find("F1 pressed.  Wait."), std::string::npos);
  EXPECT_EQ(tp_.keyboard().pending(), 0u);
}

TEST_F(ModemControlTest, WaitForCallEndsAtItsLimitAcrossMidnight) {
  // The limit counts changes of the minute, not full minutes: from 23:59:10 to 00:01:00 is 110 s,
  // not 120.
  SetTime(23, 59, 10);
  const int64_t start = Now();
  const CallResult call = WaitForCall(port_, 2);
  EXPECT_TRUE(call.timed_out);
  // Minute 1439 to minute 1: two minutes counted across midnight.
  EXPECT_GE(Now() - start, 110000);
  EXPECT_LE(Now() - start, 111000);
}

TEST_F(ModemControlTest, SendUntilOkRepeatsOncePerFiveSecondMark) {
  SetTime(10, 0, 1);
  const int64_t start = Now();
  // OK arrives at clock second 13.5, after the mark at 10 and before the one at 15, so a fourth
  // send is never due.
  modem_.ReceiveAt(start + 12500, "OK\r\n");
  SendUntilOk(port_, "ATZ");
  // At once (second 1), then at seconds 5 and 10, one send each.
  EXPECT_EQ(modem_.sent(), "ATZ\rATZ\rATZ\r");
  EXPECT_EQ(Count(Screen(), "TX Modem: ATZ"), 3);
  EXPECT_TRUE(port_.ReceiveEmpty());
}

TEST_F(ModemControlTest, SendUntilOkReturnsOnAKey) {
  tp_.keyboard().Push(keys::Char(' '));
  SendUntilOk(port_, "ATZ");
  EXPECT_EQ(modem_.sent(), "ATZ\r");
  // The key ends the loop but stays in the buffer for the caller to read.
  EXPECT_EQ(tp_.keyboard().pending(), 1u);
}

TEST_F(ModemControlTest, HangUpDropsDtrUntilTheCarrierGoes) {
  modem_.set_carrier(true);
  modem_.set_hang_up_on_dtr_drop(true);
  io_.Settle();
  const int64_t start = Now();
  HangUp(port_);
  EXPECT_FALSE(port_.CarrierDetect());
  EXPECT_TRUE(modem_.dtr());
  // Guards the index size() - 2 below. The list is read from its end because opening the port may
  // already have added changes; the last two are HangUp's drop and the raise at least a second
  // later.
  ASSERT_GE(modem_.dtr_changes().size(), 2u);
  const auto& changes = modem_.dtr_changes();
  EXPECT_FALSE(changes[changes.size() - 2].dtr);
  EXPECT_GE(changes.back().at_ms - changes[changes.size() - 2].at_ms, 1000);
  EXPECT_GE(Now() - start, 1000);

  modem_.TakeSent();
  SendCommand(port_, "ATH1");
  EXPECT_EQ(modem_.TakeSent(), "ATH1\r");
}

}  // namespace
}  // namespace qp
