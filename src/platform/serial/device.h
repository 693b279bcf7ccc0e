// What stands behind a UART: the host serial device, a virtual-modem line or a
// scripted device in tests. The UART hands the device what the program sends
// and the DTR/RTS and line settings it programs; the device offers received
// bytes (taken one at a time, only when the UART's receive buffer is free, so
// a device holds back instead of overrunning) and reports its modem lines.
#pragma once

#include <cstdint>
#include <optional>

namespace qp::serial {

// Modem status inputs of the UART.
struct ModemLines {
  bool cts = false;
  bool dsr = false;
  bool ri = false;
  bool dcd = false;
  bool operator==(const ModemLines&) const = default;
};

// Divisor latch and line control (without the divisor-latch bit).
struct LineSettings {
  uint16_t divisor = 0;
  uint8_t lcr = 0;
  bool operator==(const LineSettings&) const = default;

  int data_bits() const { return 5 + (lcr & 0x03); }
  int stop_bits() const { return (lcr & 0x04) ? 2 : 1; }
  bool parity() const { return (lcr & 0x08) != 0; }
  bool even_parity() const { return (lcr & 0x10) != 0; }
  bool stick_parity() const { return (lcr & 0x20) != 0; }
  // 115200 / divisor; 0 while no divisor has been set.
  int bits_per_second() const { return divisor == 0 ? 0 : 115200 / divisor; }
};

class Device {
 public:
  virtual ~Device() = default;

  // UART to device.
  // False while the device cannot take a byte; the UART then keeps it in its
  // transmit holding register (line status THRE off) until Poll finds it ready.
  virtual bool TransmitReady() { return true; }
  // REQUIRES: TransmitReady().
  virtual void TransmitByte(uint8_t byte) = 0;
  virtual void ModemControlChanged(bool dtr, bool rts) {}
  virtual void LineSettingsChanged(const LineSettings& settings) {}

  // Device to UART.
  // The next received byte, if one waits; called when the receive buffer is free.
  virtual std::optional<uint8_t> TakeReceivedByte() = 0;
  virtual ModemLines Lines() = 0;
  // The DTR state the UART finds at power-up (a line left up by the previous
  // program stays up).
  virtual bool InitialDtr() { return false; }

  // Simulated time passes (SimulatedPortIo only): elapsed milliseconds.
  virtual void Tick(int64_t elapsed_ms) {}
  // The elapsed milliseconds of the next change the device has scheduled
  // (SimulatedPortIo only); none for a device that only answers the program.
  virtual std::optional<int64_t> NextEventMs() const { return std::nullopt; }
};

}  // namespace qp::serial
