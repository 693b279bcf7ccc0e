/*
 * Drives the UART and PIC models through register reads and writes, as a driver would, with a
 * scripted device at the far end of the UART. The tests change the device, call Poll so that the
 * UART takes the change in, then check registers, interrupt causes and what reached the device.
 * Order matters throughout, because reading IIR, LSR, MSR or the data register also clears state.
 */
#include "platform/serial/uart_model.h"

#include <gtest/gtest.h>

#include "platform/serial/pic_model.h"
#include "platform/serial/scripted_device.h"

namespace qp::serial {
namespace {

using namespace uart;

class UartModelTest : public ::testing::Test {
 protected:
  // Makes the scripted bytes that are due visible to the UART.
  void Deliver(std::string_view bytes) {
    device_.ReceiveAt(0, bytes);
    uart_.Poll();
  }

  // Declared before uart_, which keeps its address: members are built in this order and destroyed
  // in reverse.
  ScriptedDevice device_;
  UartModel uart_{&device_};
};

TEST_F(UartModelTest, DivisorLatchSharesDataAndIerAndReportsSettingsWhenLatchCloses) {
  uart_.Write(kIer, 0x05);
  uart_.Write(kLcr, kLcrDlab | 0x03);
  uart_.Write(kData, 0x30);
  uart_.Write(kIer, 0x01);
  EXPECT_EQ(uart_.Read(kData), 0x30);
  EXPECT_EQ(uart_.Read(kIer), 0x01);
  EXPECT_EQ(device_.line_settings(), LineSettings{}) << "no report while the latch is open";

  // 0x1A has the DLAB bit clear, so this write closes the latch and reports the settings. The
  // bytes 0x30 and 0x01 form 0x0130 = 304, and 115200 / 304 gives 378 bits per second. The low
  // bits of 0x1A mean 7 data bits with even parity.
  uart_.Write(kLcr, 0x1A);
  EXPECT_EQ(uart_.divisor(), 0x0130);
  EXPECT_EQ(uart_.Read(kIer), 0x05) << "IER itself untouched by divisor writes";
  EXPECT_EQ(device_.line_settings(), (LineSettings{0x0130, 0x1A}));
  EXPECT_EQ(device_.line_settings().bits_per_second(), 115200 / 0x130);
  EXPECT_EQ(device_.line_settings().data_bits(), 7);
  EXPECT_TRUE(device_.line_settings().even_parity());
}

TEST_F(UartModelTest, InterruptIdentificationFollowsPriorities) {
  // Every condition pending at once; each is cleared in turn, highest first.
  uart_.Write(kIer, 0x0F);
  Deliver("x");
  uart_.SignalLineError(kLsrOverrun);
  device_.set_carrier(true);
  uart_.Poll();

  EXPECT_EQ(uart_.Read(kIir), kIirLineStatus);
  // Reading LSR clears the overrun but leaves the byte waiting, so the received-data cause comes
  // up next.
  uart_.Read(kLsr);
  EXPECT_EQ(uart_.Read(kIir), kIirReceived);
  EXPECT_EQ(uart_.Read(kData), 'x');
  EXPECT_EQ(uart_.Read(kIir), kIirTransmitEmpty);
  EXPECT_EQ(uart_.Read(kIir), kIirModemStatus) << "reading IIR acknowledged THR empty";
  EXPECT_EQ(uart_.Read(kMsr) & kMsrDeltaDcd, kMsrDeltaDcd);
  EXPECT_EQ(uart_.Read(kIir), kIirNone);
  EXPECT_FALSE(uart_.InterruptPending());
}

TEST_F(UartModelTest, DisabledConditionsDoNotInterrupt) {
  // The byte and the error arrive while IER is 0. They stay recorded, so enabling the receive
  // interrupt afterwards reports the byte at once, while the line error stays silent.
  Deliver("x");
  uart_.SignalLineError(kLsrFraming);
  EXPECT_EQ(uart_.Read(kIir), kIirNone);
  uart_.Write(kIer, kIerReceived);
  EXPECT_EQ(uart_.Read(kIir), kIirReceived);
}

TEST_F(UartModelTest, FifoControlShowsInTopBitsOfIir) {
  // A write to the IIR offset goes to FIFO control. In the 0xC1 read back, the top two bits show
  // the FIFOs on and bit 0 means that no interrupt is pending.
  uart_.Write(kIir, 0x07);
  EXPECT_EQ(uart_.Read(kIir), 0xC1);
  EXPECT_EQ(uart_.Read(kIir) >> 6, 3) << "16550A";
  uart_.Write(kIir, 0x00);
  EXPECT_EQ(uart_.Read(kIir), 0x01);
}

TEST_F(UartModelTest, ReceivedBytesArePresentedOneAfterAnotherWithoutOverrun) {
  Deliver("abc");
  std::string got;
  while (uart_.Read(kLsr) & kLsrDataReady) got.push_back(static_cast<char>(uart_.Read(kData)));
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(uart_.Read(kLsr) & kLsrOverrun, 0);
  EXPECT_EQ(device_.pending_receive(), 0u);
}

TEST_F(UartModelTest, TransmitHoldsByteWhileDeviceIsNotReady) {
  EXPECT_EQ(uart_.Read(kLsr), kLsrThrEmpty | kLsrTransmitterEmpty);
  device_.set_transmit_blocked(true);
  uart_.Write(kIer, kIerTransmitEmpty);
  // This read also acknowledges the empty holding register. The cause has to come back by itself
  // once the held byte has left.
  EXPECT_EQ(uart_.Read(kIir), kIirTransmitEmpty);
  uart_.Write(kData, 'A');
  EXPECT_EQ(uart_.Read(kLsr) & (kLsrThrEmpty | kLsrTransmitterEmpty), 0);
  EXPECT_EQ(uart_.Read(kIir), kIirNone);
  EXPECT_EQ(device_.sent(), "");

  device_.set_transmit_blocked(false);
  uart_.Poll();
  EXPECT_EQ(device_.sent(), "A");
  EXPECT_EQ(uart_.Read(kLsr) & kLsrThrEmpty, kLsrThrEmpty);
  EXPECT_EQ(uart_.Read(kIir), kIirTransmitEmpty);
}

TEST_F(UartModelTest, ChangesWrittenAfterAHeldByteReachTheDeviceAfterIt) {
  uart_.Write(kMcr, kMcrDtr);
  device_.set_transmit_blocked(true);
  uart_.Write(kData, 'A');
  uart_.Write(kMcr, 0);  // DTR off behind the held byte
  uart_.Write(kLcr, kLcrDlab | 0x03);
  // With DLAB set this is the low divisor byte, not a byte to send, so it does not overwrite the
  // held 'A'.
  uart_.Write(kData, 3);
  uart_.Write(kLcr, 0x03);  // and a new divisor
  EXPECT_EQ(uart_.Read(kMcr), 0) << "the register itself changes at once";
  EXPECT_EQ(device_.wire(), "<DTR on>");

  device_.set_transmit_blocked(false);
  uart_.Poll();
  EXPECT_EQ(device_.wire(), "<DTR on>A<DTR off><divisor 3>");

  // Overwriting a held byte (as the chip does) lets the held change go first.
  device_.set_transmit_blocked(true);
  uart_.Write(kData, 'B');
  uart_.Write(kMcr, kMcrDtr);
  // 'C' replaces 'B', which never reaches the wire. DTR on was waiting behind 'B', so it now goes
  // out ahead of 'C'.
  uart_.Write(kData, 'C');
  device_.set_transmit_blocked(false);
  uart_.Poll();
  EXPECT_EQ(device_.wire(), "<DTR on>A<DTR off><divisor 3><DTR on>C");
}

TEST_F(UartModelTest, ModemStatusDeltasLatchUntilRead) {
  EXPECT_EQ(uart_.Read(kMsr), kMsrCts | kMsrDsr);
  device_.set_carrier(true);
  device_.set_lines({.cts = false, .dsr = true, .ri = true, .dcd = true});
  // Lets the UART see RI on; without this step there would be no falling edge for the trailing RI
  // bit to record.
  uart_.Poll();
  device_.set_lines({.cts = false, .dsr = true, .ri = false, .dcd = true});
  EXPECT_EQ(uart_.Read(kMsr), kMsrDeltaCts | kMsrTrailingRi | kMsrDeltaDcd | kMsrDsr | kMsrDcd);
  EXPECT_EQ(uart_.Read(kMsr), kMsrDsr | kMsrDcd);
}

TEST_F(UartModelTest, ModemControlReportsDtrAndRtsChangesOnly) {
  uart_.Write(kMcr, kMcrOut2);
  EXPECT_TRUE(device_.dtr_changes().empty());
  uart_.Write(kMcr, kMcrOut2 | kMcrRts | kMcrDtr);
  // Drops DTR and OUT2 together and keeps RTS, so exactly one more DTR change is expected.
  uart_.Write(kMcr, kMcrRts);
  EXPECT_EQ(device_.dtr_changes(), (std::vector<ScriptedDevice::DtrChange>{{0, true}, {0, false}}));
  EXPECT_TRUE(device_.rts());
  EXPECT_EQ(uart_.Read(kMcr), kMcrRts);
  EXPECT_FALSE(uart_.IrqLine());
  uart_.Write(kIer, kIerTransmitEmpty);
  EXPECT_TRUE(uart_.InterruptPending());
  EXPECT_FALSE(uart_.IrqLine()) << "OUT2 off keeps the interrupt from the IRQ line";
}

TEST_F(UartModelTest, InitialDtrComesFromTheDevice) {
  // The initial DTR must be set before the UartModel is built. The fixture's uart_ already exists
  // by now, hence a separate pair.
  ScriptedDevice up;
  up.set_initial_dtr(true);
  UartModel uart(&up);
  EXPECT_EQ(uart.Read(kMcr), kMcrDtr);
}

TEST(PicModelTest, DeliversUnmaskedRequestsByPriorityAndHoldsUntilEoi) {
  PicModel pic;
  EXPECT_EQ(pic.Read(pic::kMaskPort), pic::kBiosMask);
  const uint8_t irq3_and_4 = (1 << 3) | (1 << 4);
  EXPECT_EQ(pic.NextIrq(irq3_and_4), -1) << "both masked by the BIOS";

  pic.Write(pic::kMaskPort, pic::kBiosMask & ~(1 << 4));
  EXPECT_EQ(pic.NextIrq(irq3_and_4), 4);
  pic.Write(pic::kMaskPort, 0);
  EXPECT_EQ(pic.NextIrq(irq3_and_4), 3) << "lower IRQ number first";

  // With IRQ 3 in service, both a repeated 3 and the lower-priority 4 are held back until the EOI.
  pic.Acknowledge(3);
  EXPECT_EQ(pic.NextIrq(irq3_and_4), -1) << "nothing below one in service";
  pic.Write(pic::kCommandPort, 0x0B);
  EXPECT_EQ(pic.Read(pic::kCommandPort), 1 << 3) << "OCW3 selects the in-service register";
  pic.Write(pic::kCommandPort, pic::kNonSpecificEoi);
  EXPECT_EQ(pic.in_service(), 0);
  // The request lines are passed in on each call, so IRQ 3 still counts as requested here.
  EXPECT_EQ(pic.NextIrq(irq3_and_4), 3) << "still requested after EOI: delivered again";
}

}  // namespace
}  // namespace qp::serial
