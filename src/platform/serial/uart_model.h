// Register model of a 16550A UART (8250 compatible) as the serial driver sees
// it at base+0 .. base+7, with a Device behind it. Transmission is immediate
// (a byte written to THR goes to the device as soon as it is ready), and after
// the receive buffer is read the device's next waiting byte is presented at
// once, so an interrupt handler that loops while IIR shows a pending interrupt
// moves many bytes per invocation. The FIFO is notional: FCR bit 0 only shows
// in IIR's top two bits. Changes of DTR/RTS and of the line settings reach
// the device in order with the bytes: while the device has not yet taken the
// byte in THR, a change written after it waits for it. Loopback mode (MCR
// bit 4) is kept in MCR but not acted on. Not thread-safe: the owner
// serialises access.
#pragma once

#include <cstdint>

#include "platform/serial/device.h"
#include "platform/serial/registers.h"

namespace qp::serial {

class UartModel final {
 public:
  // *device must outlive the model. MCR starts with the device's initial DTR.
  explicit UartModel(Device* device);
  UartModel(const UartModel&) = delete;
  UartModel& operator=(const UartModel&) = delete;

  uint8_t Read(int offset);
  void Write(int offset, uint8_t value);

  // Catches up with the device: takes a waiting byte into a free receive
  // buffer, hands a held transmit byte to a ready device, and samples the
  // modem lines (setting the MSR delta bits).
  void Poll();
  // Line errors (LSR bits 1-4) as a device would signal them.
  void SignalLineError(uint8_t lsr_bits);

  // The interrupt output before OUT2: some enabled condition is pending.
  bool InterruptPending() const { return PendingIir() != uart::kIirNone; }
  // What reaches the IRQ line of a PC: pending and OUT2 on.
  bool IrqLine() const { return InterruptPending() && (mcr_ & uart::kMcrOut2) != 0; }

  uint8_t ier() const { return ier_; }
  uint8_t lcr() const { return lcr_; }
  uint8_t mcr() const { return mcr_; }
  uint16_t divisor() const { return divisor_; }
  bool fifo_enabled() const { return fifo_enabled_; }
  // What IIR would show, without the read's side effect (kIirNone: nothing).
  uint8_t pending_interrupt() const { return PendingIir(); }
  bool receive_buffer_full() const { return rbr_full_; }
  bool transmit_holding_full() const { return thr_full_; }
  bool dtr() const { return (mcr_ & uart::kMcrDtr) != 0; }
  bool rts() const { return (mcr_ & uart::kMcrRts) != 0; }

 private:
  uint8_t PendingIir() const;
  void FillReceiveBuffer();
  void TryTransmit();
  void SampleLines();
  void NotifyLineSettings();
  // Hands the device the held byte if it can, then the held changes.
  void DeliverChangesInOrder();
  void DeliverHeldChanges();

  Device* device_;
  uint8_t rbr_ = 0;
  bool rbr_full_ = false;
  uint8_t thr_ = 0;
  bool thr_full_ = false;
  bool thre_interrupt_ = false;  // THR-empty interrupt latched, cleared by IIR read or THR write
  uint8_t ier_ = 0;
  uint8_t lcr_ = 0;
  uint8_t mcr_ = 0;
  uint8_t lsr_errors_ = 0;
  uint8_t msr_deltas_ = 0;
  uint8_t scratch_ = 0;
  uint16_t divisor_ = 0;
  bool fifo_enabled_ = false;
  ModemLines lines_;
  LineSettings notified_;
  // Changes written while THR held a byte the device had not taken.
  bool modem_control_held_ = false;
  bool line_settings_held_ = false;
};

}  // namespace qp::serial
