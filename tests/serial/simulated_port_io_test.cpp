/*
 * Checks the simulated UART and interrupt controller through port reads and writes, as a DOS
 * serial driver would use them. A scripted device supplies bytes and carrier changes at set times,
 * and moving the time on, directly or through a fake clock, makes them due and runs the installed
 * handler within that same call. No other thread takes part, so results can be compared exactly
 * and without waiting. MiniDriver is the handler many of the tests share; others install their own
 * to control the acknowledgement.
 */
#include "platform/serial/simulated_port_io.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/clock.h"
#include "platform/platform.h"
#include "platform/serial/scripted_device.h"
#include "support/test_platform.h"

namespace qp::serial {
namespace {

using namespace uart;

constexpr uint16_t kCom1 = 0x3F8;
// IRQ 4 arrives at vector 8 + 4, as the first interrupt controller's lines start at 8.
constexpr uint8_t kCom1Vector = 0x0C;

// The smallest interrupt-driven user of COM1: the handler loop of a PC serial
// driver, with unbounded strings as its rings.
class MiniDriver {
 public:
  explicit MiniDriver(PortIo& io) : io_(io) {
    // The handler is installed before OUT2, the received-data interrupt and the IRQ 4 mask bit
    // open the way for it; an interrupt let through earlier would find no handler.
    io_.SetVector(kCom1Vector, [this] { Handler(); });
    io_.Out(kCom1 + kMcr, kMcrDtr | kMcrRts | kMcrOut2);
    io_.Out(kCom1 + kIer, kIerReceived);
    io_.Out(pic::kMaskPort, io_.In(pic::kMaskPort) & ~(1 << 4));
  }
  void Send(std::string_view bytes) {
    // The handler takes bytes from tx_ too, so it is kept out while the string grows. Turning on
    // the transmit interrupt with an empty holding register raises it at once, and the handler
    // then sends the first byte.
    InterruptsOff off(io_);
    tx_ += bytes;
    io_.Out(kCom1 + kIer, io_.In(kCom1 + kIer) | kIerTransmitEmpty);
  }

  std::string rx_;
  std::string tx_;
  int handler_runs_ = 0;
  bool send_eoi_ = true;

 private:
  void Handler() {
    ++handler_runs_;
    // Bit 0 of the identification register is set when nothing is pending, so one run serves
    // whatever has gathered. The next two bits name the cause: 04 gives 2, received data, and 02
    // gives 1, transmitter empty.
    for (uint8_t iir = io_.In(kCom1 + kIir); !(iir & 1); iir = io_.In(kCom1 + kIir)) {
      switch ((iir >> 1) & 3) {
        case 2:
          rx_.push_back(static_cast<char>(io_.In(kCom1 + kData)));
          break;
        case 1:
          if (tx_.empty()) {
            // With nothing left to send, the interrupt is turned off; Send() turns it on again.
            io_.Out(kCom1 + kIer, io_.In(kCom1 + kIer) & ~kIerTransmitEmpty);
          } else if (io_.In(kCom1 + kLsr) & kLsrThrEmpty) {
            io_.Out(kCom1 + kData, static_cast<uint8_t>(tx_[0]));
            tx_.erase(0, 1);
          }
          break;
        case 0:
          // The value is not used: reading the register is what clears the cause, and without it
          // the loop would find the same one again.
          io_.In(kCom1 + kMsr);
          break;
        case 3:
          io_.In(kCom1 + kLsr);
          break;
      }
    }
    if (send_eoi_) io_.Out(pic::kCommandPort, pic::kNonSpecificEoi);
  }

  PortIo& io_;
};

TEST(SimulatedPortIoWithoutDevice, ReadsFfFromEveryRegister) {
  SimulatedPortIo io;
  for (uint16_t reg = 0; reg < 8; ++reg) EXPECT_EQ(io.In(0x2F8 + reg), 0xFF) << reg;
  io.Out(0x2F9, 0x00);
  EXPECT_EQ(io.In(0x2F9), 0xFF) << "IER does not read back 00";
  io.Out(0x2FA, 0x07);
  EXPECT_EQ(io.In(0x2FA), 0xFF) << "the FIFO test reports no UART";
  EXPECT_EQ(io.In(pic::kMaskPort), pic::kBiosMask);
}

class SimulatedPortIoTest : public ::testing::Test {
 protected:
  SimulatedPortIoTest() { io_.Attach(1, &device_); }
  // Declared before io_, which holds a pointer to it, so it is destroyed after io_.
  ScriptedDevice device_;
  SimulatedPortIo io_;
};

TEST_F(SimulatedPortIoTest, HandlerRunsWhenScheduledBytesAreDueAndDrainsThemInOneRun) {
  MiniDriver driver(io_);
  device_.ReceiveAt(2000, "RING\r\n");
  io_.AdvanceTo(1999);
  EXPECT_EQ(driver.rx_, "");
  io_.AdvanceTo(2000);
  EXPECT_EQ(driver.rx_, "RING\r\n");
  EXPECT_EQ(driver.handler_runs_, 1);
}

TEST_F(SimulatedPortIoTest, NoHandlerWhileInterruptsAreOffThenAtEnable) {
  MiniDriver driver(io_);
  device_.ReceiveAt(10, "a");
  io_.DisableInterrupts();
  io_.AdvanceTo(50);
  EXPECT_EQ(driver.handler_runs_, 0);
  io_.EnableInterrupts();
  EXPECT_EQ(driver.rx_, "a");
}

TEST_F(SimulatedPortIoTest, EnablingTransmitInterruptStartsTransmissionAtOnce) {
  MiniDriver driver(io_);
  driver.Send("ATZ\r");
  EXPECT_EQ(device_.sent(), "ATZ\r") << "no time needs to pass";
  EXPECT_EQ(io_.uart(1).ier() & kIerTransmitEmpty, 0) << "handler turned it off when done";
}

TEST_F(SimulatedPortIoTest, BlockedDeviceResumesTransmissionAsTimePasses) {
  MiniDriver driver(io_);
  device_.set_transmit_blocked(true);
  driver.Send("hello");
  EXPECT_EQ(device_.sent(), "");
  device_.set_transmit_blocked(false);
  // The held bytes are tried again when time moves on, so one millisecond is enough.
  io_.AdvanceTo(1);
  EXPECT_EQ(device_.sent(), "hello");
}

TEST(SimulatedPortIoDelivery, NeedsUnmaskedIrqOut2AndEnabledCondition) {
  struct Case {
    const char* name;
    uint8_t mcr;
    uint8_t ier;
    bool unmask;
    bool delivered;
  };
  // The first row meets the conditions and the others take away one apiece, so a failure points at
  // a single gate.
  const Case cases[] = {
      {"all set", kMcrOut2, kIerReceived, true, true},
      {"OUT2 off", kMcrDtr, kIerReceived, true, false},
      {"IER off", kMcrOut2, 0, true, false},
      {"IRQ masked", kMcrOut2, kIerReceived, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice device;
    SimulatedPortIo io;
    io.Attach(1, &device);
    int runs = 0;
    io.SetVector(kCom1Vector, [&] {
      ++runs;
      io.In(kCom1 + kData);
      io.Out(pic::kCommandPort, pic::kNonSpecificEoi);
    });
    io.Out(kCom1 + kMcr, c.mcr);
    io.Out(kCom1 + kIer, c.ier);
    // The two masks differ in bit 4, IRQ 4: clear in 0xA8 and set in 0xB8.
    io.Out(pic::kMaskPort, c.unmask ? 0xA8 : 0xB8);
    device.ReceiveAt(5, "x");
    io.AdvanceTo(5);
    EXPECT_EQ(runs, c.delivered ? 1 : 0);
  }
}

TEST_F(SimulatedPortIoTest, PendingConditionIsDeliveredAgainAfterEoiButNotWithout) {
  int runs = 0;
  bool eoi = true;
  io_.SetVector(kCom1Vector, [&] {
    // Reads one byte per run and leaves the rest pending.
    if (++runs <= 3) io_.In(kCom1 + kData);
    if (eoi) io_.Out(pic::kCommandPort, pic::kNonSpecificEoi);
  });
  io_.Out(kCom1 + kMcr, kMcrOut2);
  io_.Out(kCom1 + kIer, kIerReceived);
  io_.Out(pic::kMaskPort, 0xA8);
  eoi = false;
  device_.ReceiveAt(1, "abc");
  io_.AdvanceTo(1);
  EXPECT_EQ(runs, 1) << "in service until EOI";
  eoi = true;
  // The first run took 'a' without an EOI, so the interrupt stayed in service. This EOI releases
  // it: run 2 takes 'b' and run 3 takes 'c', both with their own EOI, and then nothing is pending.
  io_.Out(pic::kCommandPort, pic::kNonSpecificEoi);
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(io_.uart(1).Read(kLsr) & kLsrDataReady, 0);
}

TEST_F(SimulatedPortIoTest, CarrierChangeRaisesModemStatusInterrupt) {
  MiniDriver driver(io_);
  io_.Out(kCom1 + kIer, kIerReceived | kIerModemStatus);
  device_.CarrierAt(300, true);
  io_.AdvanceTo(299);
  EXPECT_EQ(driver.handler_runs_, 0);
  io_.AdvanceTo(300);
  EXPECT_EQ(driver.handler_runs_, 1);
  EXPECT_EQ(io_.In(kCom1 + kMsr) & kMsrDcd, kMsrDcd);
}

TEST_F(SimulatedPortIoTest, ScriptedDeviceRepliesAndRecordsDtrWithTimes) {
  MiniDriver driver(io_);
  device_.AddReply("AT\r", "OK\r\n", 100);
  device_.set_hang_up_on_dtr_drop(true);
  device_.set_carrier(true);
  io_.AdvanceTo(1000);
  // Sent at 1000 with a reply delay of 100, so the answer is due at 1100 and not at 1099.
  driver.Send("AT\r");
  io_.AdvanceTo(1099);
  EXPECT_EQ(driver.rx_, "");
  io_.AdvanceTo(1100);
  EXPECT_EQ(driver.rx_, "OK\r\n");

  // Writes the register without the DTR bit at time 1100. The change at 0 in the list below comes
  // from MiniDriver's constructor.
  io_.Out(kCom1 + kMcr, kMcrRts | kMcrOut2);
  EXPECT_EQ(io_.In(kCom1 + kMsr) & kMsrDcd, 0) << "hung up on DTR drop";
  EXPECT_EQ(device_.dtr_changes(),
            (std::vector<ScriptedDevice::DtrChange>{{0, true}, {1100, false}}));
}

TEST(SimulatedPortIoOnFakeClock, WaitingOnTheClockDeliversBytesAtTheirTime) {
  TestPlatform tp;
  SimulatedPortIo io(tp.clock());
  ScriptedDevice modem;
  io.Attach(1, &modem);
  MiniDriver driver(io);
  const int64_t start_ms = tp.clock().elapsed_ms();
  // 2500 is a multiple of the 100 ms wait, so the 25th wait ends exactly at the arrival and the
  // elapsed time can be compared for equality.
  modem.ReceiveAt(start_ms + 2500, "RING\r\n");
  while (driver.rx_.empty() && tp.clock().elapsed_ms() < start_ms + 10000) tp.clock().Idle(100);
  EXPECT_EQ(driver.rx_, "RING\r\n");
  EXPECT_EQ(tp.clock().elapsed_ms() - start_ms, 2500);
}

// With jumps on, each wait ends at the device's next event (bytes, then the
// carrier drop) or at its own end, never past either; a past event still
// moves time on.
TEST(SimulatedPortIoOnFakeClock, JumpingClockWaitsStraightToTheNextEvent) {
  TestPlatform tp;
  SimulatedPortIo io(tp.clock());
  ScriptedDevice modem;
  io.Attach(1, &modem);
  MiniDriver driver(io);
  FakeClock& clock = tp.clock();
  clock.set_jump_to_events(true);
  const int64_t start_ms = clock.elapsed_ms();
  modem.ReceiveAt(start_ms + 2500, "RING\r\n");
  modem.CarrierAt(start_ms + 2700, false);
  clock.Idle(60000);
  EXPECT_EQ(clock.elapsed_ms() - start_ms, 2500);
  EXPECT_EQ(driver.rx_, "RING\r\n");
  clock.Idle(100);
  EXPECT_EQ(clock.elapsed_ms() - start_ms, 2600) << "the wait's own end comes first";
  clock.Idle(60000);
  EXPECT_EQ(clock.elapsed_ms() - start_ms, 2700);
  EXPECT_FALSE(modem.lines().dcd);
  clock.Idle(60000);
  EXPECT_EQ(clock.elapsed_ms() - start_ms, 62700) << "nothing left scheduled";
  // A wait of 0 still moves the clock by 1 ms, so a loop that polls with it gets ahead.
  clock.Idle(0);
  EXPECT_EQ(clock.elapsed_ms() - start_ms, 62701);
}

}  // namespace
}  // namespace qp::serial
