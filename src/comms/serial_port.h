// The serial port driver: one of COM1 to COM4, an 8250-family UART run under
// interrupt control with a 1024-slot receive ring and a 1024-slot transmit
// ring, reached through port I/O (platform/serial/port_io.h). The program
// touches ring state and UART registers only with interrupts off; the
// interrupt handler fills the receive ring and drains the transmit ring.
// DetectUart tells the UART type of a port, open or not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/serial/port_io.h"

namespace qp {

// Type codes of DetectUart.
inline constexpr uint8_t kUart8250 = 0x00;  // "8250/16450"
inline constexpr uint8_t kUart16550 = 0x02;
inline constexpr uint8_t kUart16550A = 0x03;
inline constexpr uint8_t kUartNone = 0xFF;

// Type code of the UART of COM`port` (0, 2, 3, FF hex; FF for a port number
// outside 1..4). Leaves the FIFOs off. Works on a port that is not open.
uint8_t DetectUart(serial::PortIo& io, int port);
// "8250/16450", "16550", "16550A" or "NONE" (any other code: "UNKNOWN").
std::string_view UartTypeName(uint8_t type_code);

// Results of SerialPort::Open.
inline constexpr int kOpenOk = 0;
inline constexpr int kOpenBadPort = 1;      // port number outside 1..4
inline constexpr int kOpenNoUart = 2;       // no UART answers
inline constexpr int kOpenAlreadyOpen = 3;  // a port is open already

// Longest wait for the transmit ring to empty before going on: a full ring
// takes 8.5 s at 1200 bps. Only a stalled line reaches it.
inline constexpr uint32_t kTransmitDrainLimitMs = 10000;

class SerialPort final {
 public:
  static constexpr int kRingSlots = 1024;

  // REQUIRES: io outlives the port.
  explicit SerialPort(serial::PortIo& io);
  // Closes the port if open (the modem control lines stay as they are).
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // 0 opened; 1 bad port number; 2 no UART; 3 already open. The speed is not
  // set here: follow with SetSpeed and SetLine.
  int Open(int port);
  // Restores the IRQ mask bit and the vector; DTR, RTS and the interrupt
  // enable register are left as they are, so a call survives the close.
  void Close();
  bool is_open() const { return open_; }
  int port() const { return port_; }

  // The line changes below take effect after the bytes queued before them
  // have gone out (kTransmitDrainLimitMs at most): a hang-up right after the
  // last words of a call must not overtake them.
  void SetSpeed(uint16_t bps);                   // divisor 115200 / max(bps, 2)
  void SetLine(int parity_code, int stop_bits);  // parity 0..4, 1 or 2 stop bits
  void RaiseDtr();
  void LowerDtr();
  bool CarrierDetect();    // false when not open
  bool ReceiveEmpty();     // true when not open
  uint8_t ReadByte();      // 0 when nothing waits or not open
  bool TransmitNotFull();  // false only when open and 1024 bytes wait
  bool TransmitEmpty();    // true when not open
  // Gives the processor away until the transmit ring is empty or limit_ms
  // have passed (on the wrapping millisecond clock); true when it emptied.
  bool WaitTransmitEmpty(uint32_t limit_ms);
  // Queue bytes, waiting (giving the processor away) while the ring is full.
  void SendByte(uint8_t byte);
  void SendString(std::string_view text);
  void SendBytes(const uint8_t* bytes, size_t n);
  void FlushReceive();
  void FlushTransmit();

  // Ring indices (slots 1..1024) and counts, for tests.
  struct RingState {
    int head = 1;
    int tail = 1;
    int count = 0;
  };
  RingState receive_ring();
  RingState transmit_ring();

 private:
  struct Ring {
    uint8_t slots[kRingSlots + 1] = {};  // slot 0 unused
    int head = 1;
    int tail = 1;
    int count = 0;
    void Clear() { head = tail = 1, count = 0; }
  };
  static int Advance(int index) { return index == kRingSlots ? 1 : index + 1; }
  void HandleInterrupt() QP_REQUIRES(io_);
  // Empties both rings; before the handler is installed, when no other
  // thread sees them.
  void ResetRings() QP_NO_THREAD_SAFETY_ANALYSIS;
  void SendQueuedFirst();

  serial::PortIo& io_;
  bool open_ = false;
  int port_ = 0;
  uint16_t base_ = 0;
  uint8_t irq_mask_bit_ = 0;
  uint8_t vector_ = 0;
  uint8_t saved_pic_mask_ = 0;
  serial::InterruptHandler saved_handler_;
  // Shared with the interrupt handler: touched only with interrupts off.
  Ring rx_ QP_GUARDED_BY(io_);
  Ring tx_ QP_GUARDED_BY(io_);
  // Bytes taken out of the receive ring since open (read, flushed, dropped),
  // for the port I/O's pacing of received bytes (port_io.h).
  uint32_t rx_removed_ QP_GUARDED_BY(io_) = 0;
  // Whether the driver has the UART's transmitter-empty interrupt on; only
  // the handler turns it off, once it finds the ring empty.
  bool transmit_interrupt_on_ QP_GUARDED_BY(io_) = false;
};

// Adds the driver's termination handler, which closes the port at program
// end (without hanging up) once what was queued has been sent (2 s at most). Install it before the
// program's own handler so that it runs after it. The handler keeps the port alive.
void InstallSerialDriver(std::shared_ptr<SerialPort> port);

}  // namespace qp
