// Port I/O of the PC as the serial driver sees it: the UART registers of COM1
// to COM4 (base 3F8, 2F8, 3E8, 2E8 hex), the 8259 interrupt controller (mask
// register 21 hex, command register 20 hex), the interrupt vectors and the CPU
// interrupt flag. Behind it sit models of the 8250-family UART and the 8259,
// and behind each UART a device (host serial device, virtual-modem line,
// scripted device). An installed handler runs when its UART raises an
// unmasked interrupt, on an I/O thread or on the program's thread as its
// interrupts-off section ends (host), or synchronously as simulated time
// passes (tests); never while interrupts are off, never nested.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/thread_annotations.h"

namespace qp {
struct Platform;
}

namespace qp::serial {

using InterruptHandler = std::function<void()>;

// "Interrupts off" is a capability for the thread-safety analysis: what an
// interrupt handler shares with the program is QP_GUARDED_BY the PortIo.
class QP_CAPABILITY("interrupts off") PortIo {
 public:
  virtual ~PortIo() = default;
  virtual uint8_t In(uint16_t port) = 0;
  virtual void Out(uint16_t port, uint8_t value) = 0;
  virtual InterruptHandler GetVector(uint8_t vector) = 0;
  virtual void SetVector(uint8_t vector, InterruptHandler handler) = 0;
  // CLI / STI. Not nested: one Disable, then one Enable.
  virtual void DisableInterrupts() QP_ACQUIRE() = 0;
  virtual void EnableInterrupts() QP_RELEASE() = 0;
  // For the analysis only: an interrupt handler runs as with interrupts off.
  void AssertInterruptsOff() QP_ASSERT_CAPABILITY(this) {}

  // For a driver that keeps received bytes in a ring of its own. A host line
  // is far faster than a UART's bit rate, so the host port I/O hands the
  // handler no more bytes than the ring has room for (receive_window.h) and
  // needs to know the room: ReceiveRingOpened when the ring of the UART at
  // `base` is empty and holds `slots` bytes (at open, before the handler can
  // run), ReceiveRingRemoved after bytes left it (read, flushed or dropped),
  // with the running count since it was opened. A PC or the simulated ports
  // need neither; a driver that does not report gets every byte as soon as
  // the receive buffer is read.
  virtual void ReceiveRingOpened(uint16_t base, int slots) {}
  virtual void ReceiveRingRemoved(uint16_t base, uint32_t removed_total) {}
  // For a program about to wait for its handler (a full transmit ring):
  // runs the interrupts pending now on the calling thread, with interrupts
  // on; true when a handler ran. On a PC the handler has run already; a
  // host port I/O may not have got to it yet.
  virtual bool TakePendingInterrupts() { return false; }
};

// Tests use SimulatedPortIo (simulated_port_io.h) with a ScriptedDevice
// behind the UART; a host program's main() puts HostPortIo(platform) below
// into its platform.

// Interrupts off for a scope.
class QP_SCOPED_CAPABILITY InterruptsOff final {
 public:
  explicit InterruptsOff(PortIo& io) QP_ACQUIRE(io) : io_(io) { io_.DisableInterrupts(); }
  ~InterruptsOff() QP_RELEASE() { io_.EnableInterrupts(); }
  InterruptsOff(const InterruptsOff&) = delete;
  InterruptsOff& operator=(const InterruptsOff&) = delete;

 private:
  PortIo& io_;
};

// The host's port I/O: COMn is what QP_COMn names (unset: /dev/ttyS<n-1>); a
// character device is a termios serial device, a Unix socket a qpmodem line,
// a missing name no UART at all. Devices open lazily when the driver first
// touches the port. Received bytes wake the platform's clock. Made once per
// process, for the first platform given. REQUIRES: *platform outlives the
// process's use of the ports.
PortIo& HostPortIo(Platform& platform);

}  // namespace qp::serial
