/*
 * Checks the serial driver against a simulated UART, interrupt controller and modem, from opening
 * and its two 1024-slot rings to draining, line settings and chip detection. Received bytes move
 * from the modem into one ring as the clock advances; sent bytes pass through the other to the
 * UART's holding register and on to the modem. Tests therefore advance the clock between queueing
 * bytes and checking where they went. Blocking the modem's side makes bytes pile up, which is how
 * the full, flushed and stalled cases arise.
 */
#include "comms/serial_port.h"

#include <gtest/gtest.h>

#include <string>

#include "support/line_fixture.h"
#include "platform/runtime.h"

namespace qp {
namespace {

using testing::LineTest;

// Mask register of the PC's first interrupt controller. A set bit blocks its line, so bit 4 (0x10)
// has to be clear for COM1's IRQ 4.
constexpr uint16_t kPicMask = 0x21;

// The port starts closed here, so a test that needs it open calls OpenPort itself.
class SerialPortTest : public LineTest {};

TEST_F(SerialPortTest, OpenResults) {
  EXPECT_EQ(port_.Open(0), kOpenBadPort);
  EXPECT_EQ(port_.Open(5), kOpenBadPort);

  const uint8_t mask_before = io_.In(kPicMask);
  EXPECT_EQ(port_.Open(2), kOpenNoUart);  // nothing behind COM2
  // A failed open must leave the interrupt mask as it was, or a line with no device behind it
  // would stay enabled.
  EXPECT_EQ(io_.In(kPicMask), mask_before);
  EXPECT_FALSE(port_.is_open());

  EXPECT_EQ(port_.Open(1), kOpenOk);
  EXPECT_EQ(port_.Open(1), kOpenAlreadyOpen);
  EXPECT_EQ(io_.In(kPicMask) & 0x10, 0);  // IRQ 4 unmasked
  // 0x03 means eight data bits, no parity and one stop bit.
  EXPECT_EQ(io_.uart(1).lcr(), 0x03);
  // Only the received-data interrupt is on. The transmit interrupt, 0x02, stays off while there is
  // nothing to send.
  EXPECT_EQ(io_.uart(1).ier(), 0x01);
  // On a PC, OUT2 connects the UART's interrupt output to the controller; without it no interrupt
  // would arrive, even with the mask open.
  EXPECT_EQ(io_.uart(1).mcr() & 0x0A, 0x0A);  // RTS and OUT2
}

TEST_F(SerialPortTest, ClosedPortDoesNothing) {
  EXPECT_FALSE(port_.CarrierDetect());
  EXPECT_TRUE(port_.ReceiveEmpty());
  EXPECT_EQ(port_.ReadByte(), 0);
  // A closed port reports room to send and nothing left to send, so a loop that waits for either
  // condition ends at once.
  EXPECT_TRUE(port_.TransmitNotFull());
  EXPECT_TRUE(port_.TransmitEmpty());
  port_.SendString("AT\r");
  port_.RaiseDtr();
  // Gives a wrongly queued byte time to reach the modem before the check that nothing was sent.
  tp_.clock().Advance(100);
  EXPECT_EQ(modem_.sent(), "");
  EXPECT_FALSE(modem_.dtr());
}

TEST_F(SerialPortTest, FullReceiveRingDropsTheNextByteAndKeepsOrder) {
  ASSERT_TRUE(OpenPort());
  std::string bytes;
  // One byte more than the ring holds, in a repeating A to Z pattern so that a shifted or
  // overwritten slot shows up in the comparison.
  for (int i = 0; i < SerialPort::kRingSlots + 1; ++i) bytes += static_cast<char>('A' + i % 26);
  modem_.ReceiveAt(Now(), bytes);
  tp_.clock().Advance(10);
  EXPECT_EQ(port_.receive_ring().count, SerialPort::kRingSlots);
  EXPECT_EQ(modem_.pending_receive(), 0u);  // the 1025th was taken and dropped

  std::string read;
  while (!port_.ReceiveEmpty()) read += static_cast<char>(port_.ReadByte());
  // The newest byte is lost and the oldest stay: a full ring never overwrites what hasn't been
  // read.
  EXPECT_EQ(read, bytes.substr(0, SerialPort::kRingSlots));
  EXPECT_EQ(port_.ReadByte(), 0);
}

TEST_F(SerialPortTest, RingsWrapBackToSlotOneInArrivalOrder) {
  ASSERT_TRUE(OpenPort());
  std::string received;
  std::string expected;
  for (int round = 0; round < 5; ++round) {  // 5 x 300 bytes: across the wrap
    std::string chunk;
    // The starting value moves by 7 each round, so a chunk read from the wrong part of the ring
    // would not match.
    for (int i = 0; i < 300; ++i) chunk += static_cast<char>(round * 7 + i);
    expected += chunk;
    modem_.ReceiveAt(Now(), chunk);
    port_.SendString(chunk);
    tp_.clock().Advance(10);
    while (!port_.ReceiveEmpty()) received += static_cast<char>(port_.ReadByte());
  }
  EXPECT_EQ(received, expected);
  EXPECT_EQ(modem_.sent(), expected);
  EXPECT_TRUE(port_.TransmitEmpty());
  // 1500 bytes passed: both rings stand at slot 1500 - 1024 + 1.
  EXPECT_EQ(port_.receive_ring().head, 477);
  EXPECT_EQ(port_.receive_ring().tail, 477);
  EXPECT_EQ(port_.transmit_ring().head, 477);
}

TEST_F(SerialPortTest, ReadByteOnEmptyRingChangesNothing) {
  ASSERT_TRUE(OpenPort());
  modem_.ReceiveAt(Now(), "xy");
  tp_.clock().Advance(10);
  port_.ReadByte();
  port_.ReadByte();
  const SerialPort::RingState before = port_.receive_ring();
  // The 0 for an empty ring looks the same as a received NUL, so callers have to ask ReceiveEmpty
  // first. The slots and the count must not move, or the next byte would be read from the wrong
  // place.
  EXPECT_EQ(port_.ReadByte(), 0);
  const SerialPort::RingState after = port_.receive_ring();
  EXPECT_EQ(after.head, before.head);
  EXPECT_EQ(after.tail, before.tail);
  EXPECT_EQ(after.count, 0);
}

TEST_F(SerialPortTest, FullTransmitRingHoldsUntilTheDeviceTakesBytes) {
  ASSERT_TRUE(OpenPort());
  modem_.set_transmit_blocked(true);
  std::string bytes;
  // 1025 bytes are the most that can be queued while the line is blocked: one in the UART and 1024
  // in the ring.
  for (int i = 0; i < SerialPort::kRingSlots + 1; ++i) bytes += static_cast<char>(i);
  // One byte sits in the UART's holding register, the rest fill the ring.
  port_.SendString(bytes);
  EXPECT_FALSE(port_.TransmitNotFull());
  modem_.set_transmit_blocked(false);
  tp_.clock().Advance(10);
  EXPECT_EQ(modem_.sent(), bytes);
  EXPECT_TRUE(port_.TransmitEmpty());
  EXPECT_EQ(io_.uart(1).ier() & 0x02, 0);  // transmit interrupt off again
}

// The driver switches the transmitter interrupt on only when it knows it is
// off: bytes queued after a flush (interrupt still on) and after the handler
// found the ring empty (interrupt off) must both go out.
TEST_F(SerialPortTest, BytesQueuedAfterAFlushOrAnEmptiedRingStillGoOut) {
  ASSERT_TRUE(OpenPort());
  modem_.set_transmit_blocked(true);
  port_.SendString("first");  // 'f' waits in the holding register
  // Empties only the ring: "irst" is dropped, while the f already in the UART still goes out ahead
  // of the next command.
  port_.FlushTransmit();
  port_.SendString("AT\r");
  modem_.set_transmit_blocked(false);
  tp_.clock().Advance(10);
  EXPECT_EQ(modem_.sent(), "fAT\r");
  EXPECT_EQ(io_.uart(1).ier() & 0x02, 0);

  port_.SendByte('Z');
  tp_.clock().Advance(10);
  EXPECT_EQ(modem_.sent(), "fAT\rZ");
  EXPECT_TRUE(port_.TransmitEmpty());
}

TEST_F(SerialPortTest, WaitingForTheTransmitterGivesUpOnAStalledLine) {
  ASSERT_TRUE(OpenPort());
  modem_.set_transmit_blocked(true);
  port_.SendString("Mail processing enabled.");
  const int64_t start = tp_.clock().elapsed_ms();
  // The wait moves the clock itself and returns false at its limit. It discards nothing, as the
  // complete text sent after unblocking shows.
  EXPECT_FALSE(port_.WaitTransmitEmpty(3000));
  EXPECT_GE(tp_.clock().elapsed_ms() - start, 3000);
  EXPECT_LT(tp_.clock().elapsed_ms() - start, 3100);

  modem_.set_transmit_blocked(false);
  EXPECT_TRUE(port_.WaitTransmitEmpty(3000));
  EXPECT_EQ(modem_.sent(), "Mail processing enabled.");
}

TEST_F(SerialPortTest, SpeedAndLineSettings) {
  ASSERT_TRUE(OpenPort());
  const struct {
    uint16_t bps;
    uint16_t divisor;
  } kSpeeds[] = {{38400, 3}, {2400, 48}, {0, 57600}, {1, 57600}, {9600, 12}, {19200, 6}};
  // The divisor is 115200 / bps, so 2400 gives 48. Speeds 0 and 1 get the divisor for 2 bps,
  // 57600, since 115200 doesn't fit the 16-bit divisor and 0 can't divide.
  for (const auto& c : kSpeeds) {
    SCOPED_TRACE(c.bps);
    port_.SetSpeed(c.bps);
    EXPECT_EQ(io_.uart(1).divisor(), c.divisor);
    // While this bit is set, the data and interrupt enable registers address the divisor instead,
    // so leaving it on would break sending and receiving.
    EXPECT_EQ(io_.uart(1).lcr() & 0x80, 0);  // divisor latch off again
  }
  const struct {
    int parity;
    int stop_bits;
    uint8_t lcr;
  } kLines[] = {{0, 1, 0x03}, {1, 1, 0x1A}, {2, 1, 0x0A}, {3, 1, 0x3A},
                {4, 1, 0x2A}, {0, 2, 0x07}, {1, 2, 0x1E}};
  // Without parity there are eight data bits, with parity seven. Codes 1 to 4 stand for even, odd,
  // space and mark, and a second stop bit adds 0x04: even parity goes from 0x1A to 0x1E.
  for (const auto& c : kLines) {
    SCOPED_TRACE(c.parity * 10 + c.stop_bits);
    port_.SetLine(c.parity, c.stop_bits);
    EXPECT_EQ(io_.uart(1).lcr(), c.lcr);
  }
}

TEST_F(SerialPortTest, CloseKeepsDtrAndRestoresControllerAndVector) {
  const uint8_t mask_before = io_.In(kPicMask);
  bool old_handler_ran = false;
  // Vector 0x0C belongs to IRQ 4. The handler is set before the port opens, so that Close has
  // something to put back.
  io_.SetVector(0x0C, [&] { old_handler_ran = true; });
  ASSERT_TRUE(OpenPort());
  EXPECT_TRUE(modem_.dtr());
  port_.Close();
  EXPECT_FALSE(port_.is_open());
  // A modem set to hang up when DTR drops would end the call if closing the port lowered the line.
  EXPECT_TRUE(modem_.dtr());
  EXPECT_TRUE(io_.uart(1).dtr());
  EXPECT_EQ(io_.In(kPicMask) & 0x10, mask_before & 0x10);
  ASSERT_TRUE(io_.GetVector(0x0C));
  // Calling the restored vector directly proves that it is the earlier handler and not merely some
  // handler.
  io_.GetVector(0x0C)();
  EXPECT_TRUE(old_handler_ran);
}

// The program returns with bytes still queued and without closing the port, so the installed
// driver has to drain and release it at the end. If the device never takes the bytes, the drain
// gives up after about two seconds.
TEST(SerialDriverEndTest, QueuedBytesGoOutBeforeThePortIsReleased) {
  for (const int64_t unblock_ms : {500, -1}) {  // -1: the device never takes them
    SCOPED_TRACE(unblock_ms);
    testing::SimLine line;
    auto port = std::make_shared<SerialPort>(line.io_);
    line.modem_.set_transmit_blocked(true);
    // The hook unblocks the line from inside the clock, because the drain runs within RunProgram
    // and the test gets no turn until that returns.
    line.tp_.clock().AddAdvanceHook([&](int64_t elapsed_ms) {
      if (unblock_ms >= 0 && elapsed_ms >= unblock_ms) line.modem_.set_transmit_blocked(false);
    });
    const int code = RunProgram([&] {
      InstallSerialDriver(port);
      EXPECT_EQ(port->Open(1), kOpenOk);
      port->SendString("EOT\rEOT\rEOT\r");
      return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(port->is_open());
    if (unblock_ms >= 0) {
      EXPECT_EQ(line.modem_.sent(), "EOT\rEOT\rEOT\r");
    } else {
      EXPECT_LE(line.Now(), 2100);
    }
  }
}

TEST_F(SerialPortTest, DtrAndCarrier) {
  ASSERT_TRUE(OpenPort());
  port_.LowerDtr();
  EXPECT_FALSE(modem_.dtr());
  port_.RaiseDtr();
  EXPECT_TRUE(modem_.dtr());
  EXPECT_TRUE(port_.CarrierDetect());
  modem_.set_carrier(false);
  io_.Settle();
  EXPECT_FALSE(port_.CarrierDetect());
}

TEST_F(SerialPortTest, LineChangesWaitForTheBytesQueuedBeforeThem) {
  ASSERT_TRUE(OpenPort());
  port_.SetSpeed(38400);
  // The last words of a rejected call, then the hang-up and a new speed.
  port_.SendString("EOT\rEOT\rEOT\r");
  port_.LowerDtr();
  port_.SendString("AT\r");
  port_.SetSpeed(2400);
  port_.RaiseDtr();
  // wire() records bytes and line changes in one sequence. All three EOTs stand before the DTR
  // drop, and AT before divisor 48; a change that didn't wait would cut off the last words or send
  // them at the wrong speed.
  EXPECT_EQ(modem_.wire(),
            "<divisor 0><DTR on><divisor 3>EOT\rEOT\rEOT\r<DTR off>AT\r<divisor 48><DTR on>");

  // A stalled line holds the program back only for the drain limit; then the
  // change goes out behind the byte the UART holds, ahead of the ring.
  modem_.set_transmit_blocked(true);
  // x goes to the holding register and y stays in the ring, so DTR off lands between them once the
  // drain limit has passed.
  port_.SendString("xy");
  const int64_t start = Now();
  port_.LowerDtr();
  EXPECT_GE(Now() - start, int64_t{kTransmitDrainLimitMs});
  EXPECT_LT(Now() - start, int64_t{kTransmitDrainLimitMs} + 100);
  modem_.set_transmit_blocked(false);
  tp_.clock().Advance(10);
  EXPECT_TRUE(modem_.wire().ends_with("<DTR on>x<DTR off>y")) << modem_.wire();
}

TEST_F(SerialPortTest, DetectUartAndTypeNames) {
  EXPECT_EQ(DetectUart(io_, 1), kUart16550A);
  // Telling a 16550A apart involves switching its FIFO on, so detection must leave it off again.
  EXPECT_FALSE(io_.uart(1).fifo_enabled());
  EXPECT_EQ(DetectUart(io_, 2), kUartNone);
  // Port numbers outside the valid range give the same answer as an absent chip, not a separate
  // error.
  EXPECT_EQ(DetectUart(io_, 0), kUartNone);
  EXPECT_EQ(DetectUart(io_, 5), kUartNone);
  EXPECT_EQ(UartTypeName(kUart8250), "8250/16450");
  EXPECT_EQ(UartTypeName(kUart16550), "16550");
  EXPECT_EQ(UartTypeName(kUart16550A), "16550A");
  EXPECT_EQ(UartTypeName(kUartNone), "NONE");
}

}  // namespace
}  // namespace qp
