// Port I/O for tests: UART models of COM1..COM4 with devices behind them and
// an 8259 model, driven by simulated time. The installed interrupt handler
// runs synchronously: when time passes on the fake clock, when an Out() makes
// an interrupt pending, and at EnableInterrupts() if one became pending while
// interrupts were off; never while interrupts are off, never nested. A port
// without a device reads FF from every register (no UART answers).
//
// Setting up a driver test:
//
//   qp::TestPlatform tp;                       // fake clock, current platform
//   qp::serial::SimulatedPortIo io(tp.clock());
//   qp::serial::ScriptedDevice modem;          // CTS/DSR on, DCD off
//   io.Attach(1, &modem);                      // behind COM1 (3F8 hex, IRQ 4)
//   modem.AddReply("AT\r", "OK\r\n", 100);     // answers 100 ms later
//   modem.ReceiveAt(2000, "RING\r\n");         // at 2 s of simulated time
//   modem.CarrierAt(5000, true);               // DCD on at 5 s
//   SerialPort port(io);  ... port.Open(1) ...   // the driver under test
//   tp.clock().Advance(3000);                  // handler runs, bytes reach the ring
//   EXPECT_EQ(modem.TakeSent(), "AT\r");
//
// Without a clock, AdvanceTo(elapsed_ms) moves simulated time directly.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/serial/device.h"
#include "platform/serial/pic_model.h"
#include "platform/serial/port_io.h"
#include "platform/serial/uart_model.h"

namespace qp {
class FakeClock;
}

namespace qp::serial {

class SimulatedPortIo final : public PortIo {
 public:
  SimulatedPortIo();
  // Follows the clock: each advance ticks the devices and delivers interrupts.
  // The clock must outlive this object's use (a destroyed SimulatedPortIo
  // leaves an inert hook behind).
  explicit SimulatedPortIo(FakeClock& clock);
  ~SimulatedPortIo() override;
  SimulatedPortIo(const SimulatedPortIo&) = delete;
  SimulatedPortIo& operator=(const SimulatedPortIo&) = delete;

  // Puts *device behind COMn (1..4), or removes it (nullptr). *device must
  // outlive its attachment. A fresh UART model is made at each attach.
  void Attach(int com, Device* device);
  // REQUIRES: a device is attached to COMn.
  UartModel& uart(int com) { return *uarts_[com - 1]; }
  PicModel& pic() { return pic_; }

  // Simulated time moves to elapsed_ms: devices tick, UARTs catch up, and a
  // pending interrupt is delivered if interrupts are on.
  void AdvanceTo(int64_t elapsed_ms);
  // Catches up at the current time (after a test changed a device directly).
  void Settle() { AdvanceTo(now_ms_); }

  // The earliest next scheduled change of the attached devices.
  std::optional<int64_t> NextEventMs() const;

  bool interrupts_enabled() const { return interrupts_enabled_; }
  int64_t now_ms() const { return now_ms_; }
  // Number of interrupt handler invocations so far.
  int handler_runs() const { return handler_runs_; }

  // PortIo
  uint8_t In(uint16_t port) override;
  void Out(uint16_t port, uint8_t value) override;
  InterruptHandler GetVector(uint8_t vector) override { return vectors_[vector]; }
  void SetVector(uint8_t vector, InterruptHandler handler) override;
  void DisableInterrupts() override { interrupts_enabled_ = false; }
  void EnableInterrupts() override;

 private:
  uint8_t IrqRequests() const;
  void Deliver();

  std::array<std::unique_ptr<UartModel>, 4> uarts_;
  std::array<Device*, 4> devices_{};
  PicModel pic_;
  std::array<InterruptHandler, 256> vectors_;
  bool interrupts_enabled_ = true;
  bool in_handler_ = false;
  int64_t now_ms_ = 0;
  int handler_runs_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qp::serial
