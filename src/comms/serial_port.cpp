/*
 * Drives a PC serial port by interrupts, with one ring for each direction. HandleInterrupt fills
 * the receive ring and empties the transmit ring, while ReadByte and SendBytes work on the other
 * ends. Since both sides change the same positions and counts, the program side touches the rings
 * of an open port with interrupts off. Open hooks the vector and unmasks the interrupt last; Close
 * gives both back without sending what is still queued, so callers who need those bytes sent wait
 * first, as InstallSerialDriver does.
 */
#include "comms/serial_port.h"

#include "common/clock_fns.h"
#include "platform/runtime.h"
#include "platform/serial/registers.h"

namespace qp {
namespace {

using namespace serial::uart;
using serial::kComPorts;
namespace pic = serial::pic;

// RTS and OUT2 (which gates the UART's interrupt line on a PC) stay up while
// the port is open.
constexpr uint8_t kMcrRtsOut2 = kMcrRts | kMcrOut2;

constexpr uint32_t kMillisPerDay = 86400000;
constexpr uint32_t kCloseDrainMs = 2000;

}  // namespace

uint8_t DetectUart(serial::PortIo& io, int port) {
  if (port < 1 || port > 4) return kUartNone;
  const uint16_t fifo = kComPorts[port - 1].base + kIir;
  // On a UART this address is the FIFO control register when written and the interrupt
  // identification when read. Switching the FIFOs on makes the chip show in the FIFO bits which
  // kind it has.
  io.Out(fifo, kFcrEnableAndClear);
  const uint8_t value = io.In(fifo);
  const uint8_t type =
      value == 0xFF ? kUartNone : static_cast<uint8_t>((value & kIirFifoBits) >> 6);
  io.Out(fifo, 0x00);  // FIFOs off again: the driver never uses them
  return type;
}

std::string_view UartTypeName(uint8_t type_code) {
  switch (type_code) {
    case kUart8250:
      return "8250/16450";
    case kUart16550:
      return "16550";
    case kUart16550A:
      return "16550A";
    case kUartNone:
      return "NONE";
    default:
      return "UNKNOWN";
  }
}

SerialPort::SerialPort(serial::PortIo& io) : io_(io) {}

SerialPort::~SerialPort() { Close(); }

int SerialPort::Open(int port) {
  if (open_) return kOpenAlreadyOpen;
  if (port < 1 || port > 4) return kOpenBadPort;
  const serial::ComPort& entry = kComPorts[port - 1];
  const uint16_t base = entry.base;
  io_.Out(base + kIer, 0x00);
  // The enable register must read back the zero just written, or no UART is taken to be there.
  // Nothing has been hooked yet, so this return has nothing to undo.
  if (io_.In(base + kIer) != 0x00) return kOpenNoUart;

  port_ = port;
  base_ = base;
  // The controller has one mask bit per interrupt line: IRQ 4 gives 0x10. A set bit blocks the
  // line.
  irq_mask_bit_ = static_cast<uint8_t>(1u << entry.irq);
  vector_ = serial::VectorOf(entry);
  {
    // The line is blocked before the vector changes, so no interrupt arrives while rings and
    // handler are being set up. The old mask is kept for Close.
    serial::InterruptsOff off(io_);
    saved_pic_mask_ = io_.In(pic::kMaskPort);
    io_.Out(pic::kMaskPort, saved_pic_mask_ | irq_mask_bit_);
  }
  ResetRings();
  io_.ReceiveRingOpened(base_, kRingSlots);
  saved_handler_ = io_.GetVector(vector_);
  // The handler holds a plain pointer to this object, so it has to be unhooked before the object
  // goes; the destructor does so through Close.
  io_.SetVector(vector_, [this] {
    io_.AssertInterruptsOff();  // as a CPU runs a handler
    HandleInterrupt();
  });
  open_ = true;

  io_.Out(base_ + kLcr, kLcrEightBits);  // no parity, 1 stop bit
  {
    serial::InterruptsOff off(io_);
    // DTR keeps its present state, so opening the port does not hang up a modem that is on a call.
    const uint8_t mcr = io_.In(base_ + kMcr);
    io_.Out(base_ + kMcr, (mcr & kMcrDtr) | kMcrRtsOut2);
  }
  io_.Out(base_ + kIer, kIerReceived);
  {
    // Comes last: from here on the handler can run, and it needs the rings, base_ and the vector
    // in place.
    serial::InterruptsOff off(io_);
    io_.Out(pic::kMaskPort, io_.In(pic::kMaskPort) & static_cast<uint8_t>(~irq_mask_bit_));
  }
  return kOpenOk;
}

void SerialPort::Close() {
  if (!open_) return;
  open_ = false;
  {
    serial::InterruptsOff off(io_);
    const uint8_t now = io_.In(pic::kMaskPort);
    // Puts back this line's bit alone, as others may have changed theirs since Open. With bit
    // 0x10, a saved mask of 0xB8 and a present one of 0xA0, the result is 0xB0.
    io_.Out(pic::kMaskPort,
            static_cast<uint8_t>((now & ~irq_mask_bit_) | (saved_pic_mask_ & irq_mask_bit_)));
  }
  io_.SetVector(vector_, saved_handler_);
  saved_handler_ = nullptr;
}

void SerialPort::SetSpeed(uint16_t bps) {
  if (!open_) return;
  // Speed 0 would divide by zero. The floor also bounds the divisor, which goes out as just two
  // bytes.
  if (bps < 2) bps = 2;
  SendQueuedFirst();
  const uint32_t divisor = kClockBps / bps;
  serial::InterruptsOff off(io_);
  const uint8_t lcr = io_.In(base_ + kLcr);
  // While DLAB is set, the data and interrupt enable addresses hold the low and high divisor
  // bytes: 384 goes out as 0x80, then 0x01. Interrupts stay off throughout, because the handler
  // would otherwise read or write the divisor in place of data.
  io_.Out(base_ + kLcr, lcr | kLcrDlab);
  io_.Out(base_ + kData, static_cast<uint8_t>(divisor & 0xFF));
  io_.Out(base_ + kIer, static_cast<uint8_t>(divisor >> 8));
  io_.Out(base_ + kLcr, io_.In(base_ + kLcr) & ~kLcrDlab);
}

void SerialPort::SetLine(int parity_code, int stop_bits) {
  if (!open_) return;
  static constexpr uint8_t kByParity[5] = {0x03, 0x1A, 0x0A, 0x3A, 0x2A};
  uint8_t value = parity_code >= 0 && parity_code <= 4 ? kByParity[parity_code] : 0x03;
  if (stop_bits == 2) value |= kLcrTwoStopBits;
  SendQueuedFirst();
  serial::InterruptsOff off(io_);
  // Of the old setting just the break bit survives. A parity code outside 0 to 4 has become 0x03
  // above.
  io_.Out(base_ + kLcr, (io_.In(base_ + kLcr) & kLcrBreak) | value);
}

// Takes no interrupts-off section itself: Open calls it while the line is still masked.
void SerialPort::ResetRings() {
  rx_.Clear();
  tx_.Clear();
  rx_removed_ = 0;
  transmit_interrupt_on_ = false;
}

// The result is ignored on purpose: when the limit runs out, the caller's change goes ahead with
// bytes still queued.
void SerialPort::SendQueuedFirst() { (void)WaitTransmitEmpty(kTransmitDrainLimitMs); }

void SerialPort::RaiseDtr() {
  if (!open_) return;
  SendQueuedFirst();
  serial::InterruptsOff off(io_);
  io_.Out(base_ + kMcr, io_.In(base_ + kMcr) | kMcrDtr);
}

void SerialPort::LowerDtr() {
  if (!open_) return;
  SendQueuedFirst();
  serial::InterruptsOff off(io_);
  io_.Out(base_ + kMcr, io_.In(base_ + kMcr) & static_cast<uint8_t>(~kMcrDtr));
}

bool SerialPort::CarrierDetect() {
  // With the port closed there is no carrier and nothing to receive, which lets waiting loops such
  // as the one in ReadLine end.
  if (!open_) return false;
  return (io_.In(base_ + kMsr) & kMsrDcd) != 0;
}

bool SerialPort::ReceiveEmpty() {
  if (!open_) return true;
  serial::InterruptsOff off(io_);
  return rx_.count == 0;
}

// An empty ring gives 0, the same as a received NUL, so callers ask ReceiveEmpty first.
uint8_t SerialPort::ReadByte() {
  if (!open_) return 0;
  serial::InterruptsOff off(io_);
  if (rx_.count == 0) return 0;
  const uint8_t byte = rx_.slots[rx_.tail];
  rx_.tail = Advance(rx_.tail);
  --rx_.count;
  // The port I/O is given the running total since Open, not the number removed by this call.
  io_.ReceiveRingRemoved(base_, ++rx_removed_);
  return byte;
}

bool SerialPort::TransmitNotFull() {
  if (!open_) return true;
  serial::InterruptsOff off(io_);
  return tx_.count < kRingSlots;
}

// Speaks for the ring alone; a byte already handed to the UART may still be going out.
bool SerialPort::TransmitEmpty() {
  if (!open_) return true;
  serial::InterruptsOff off(io_);
  return tx_.count == 0;
}

bool SerialPort::WaitTransmitEmpty(uint32_t limit_ms) {
  const uint32_t start = MillisNow();
  auto elapsed = [start] {
    const uint32_t now = MillisNow();
    // The millisecond count starts again at midnight. From 86399900 to 50 the sum is 50 + 86400000
    // - 86399900 = 150.
    return now >= start ? now - start : now + kMillisPerDay - start;
  };
  while (!TransmitEmpty()) {
    if (elapsed() >= limit_ms) return false;
    // Interrupts are on again here, as the handler must run for the ring to empty. Time is given
    // away only when no interrupt was waiting.
    if (!io_.TakePendingInterrupts()) GiveAway();
  }
  return true;
}

void SerialPort::SendByte(uint8_t byte) { SendBytes(&byte, 1); }

void SerialPort::SendString(std::string_view text) {
  SendBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Fills the ring in one interrupts-off section per run of free slots, and
// touches the UART only to switch its transmitter interrupt on: while it is
// on, the handler keeps draining the ring by itself.
void SerialPort::SendBytes(const uint8_t* bytes, size_t n) {
  // Blocks without a time limit while the ring is full. open_ is tested on each round, so a port
  // closed meanwhile ends the wait and the remaining bytes are dropped.
  while (open_ && n > 0) {
    {
      serial::InterruptsOff off(io_);
      while (n > 0 && tx_.count < kRingSlots) {
        tx_.slots[tx_.head] = *bytes++;
        tx_.head = Advance(tx_.head);
        ++tx_.count;
        --n;
      }
      // Switching this interrupt on with the transmitter idle raises it at once, which starts the
      // sending. The flag must follow the enable bit, or queued bytes would sit there with nothing
      // to fetch them.
      if (!transmit_interrupt_on_ && tx_.count > 0) {
        io_.Out(base_ + kIer, io_.In(base_ + kIer) | kIerTransmitEmpty);
        transmit_interrupt_on_ = true;
      }
    }
    // The ring is full: the handler drains it.
    if (n > 0 && !io_.TakePendingInterrupts()) GiveAway();
  }
}

void SerialPort::FlushReceive() {
  if (!open_) return;
  serial::InterruptsOff off(io_);
  // Thrown-away bytes count as removed too, so the count has to be taken before Clear.
  rx_removed_ += static_cast<uint32_t>(rx_.count);
  io_.ReceiveRingRemoved(base_, rx_removed_);
  rx_.Clear();
}

void SerialPort::FlushTransmit() {
  if (!open_) return;
  serial::InterruptsOff off(io_);
  // The transmitter interrupt may stay on: the handler finds the ring empty and switches it off.
  tx_.Clear();
}

SerialPort::RingState SerialPort::receive_ring() {
  serial::InterruptsOff off(io_);
  return {rx_.head, rx_.tail, rx_.count};
}

SerialPort::RingState SerialPort::transmit_ring() {
  serial::InterruptsOff off(io_);
  return {tx_.head, tx_.tail, tx_.count};
}

// Called by the port I/O when the UART's interrupt is raised and unmasked,
// never while the program has interrupts off: serves every pending UART
// event, one byte each, then acknowledges the controller.
void SerialPort::HandleInterrupt() {
  uint8_t id = io_.In(base_ + kIir);
  // Runs until the UART reports nothing pending. The PC's interrupt controller reacts to a rising
  // edge, so an event left unserved would hold the line up and block later interrupts.
  while ((id & kIirNone) == 0) {
    switch (id & static_cast<uint8_t>(~kIirFifoBits)) {
      case kIirReceived: {
        // The byte is read even when the ring is full, because the read is what clears the event.
        // The new byte is then lost and the older ones stay.
        const uint8_t byte = io_.In(base_ + kData);
        if (rx_.count < kRingSlots) {
          rx_.slots[rx_.head] = byte;
          rx_.head = Advance(rx_.head);
          ++rx_.count;
        } else {
          io_.ReceiveRingRemoved(base_, ++rx_removed_);  // dropped: it holds no slot
        }
        break;
      }
      case kIirTransmitEmpty:
        // An empty ring switches the interrupt off until SendBytes queues more. Otherwise a byte
        // leaves the ring only once the UART's holding register is free.
        if (tx_.count == 0) {
          io_.Out(base_ + kIer, io_.In(base_ + kIer) & ~kIerTransmitEmpty);
          transmit_interrupt_on_ = false;
        } else if (io_.In(base_ + kLsr) & kLsrThrEmpty) {
          io_.Out(base_ + kData, tx_.slots[tx_.tail]);
          tx_.tail = Advance(tx_.tail);
          --tx_.count;
        }
        break;
      // Reading the status register clears the event; the value is not kept, as CarrierDetect
      // reads the register itself.
      case kIirModemStatus:
        (void)io_.In(base_ + kMsr);
        break;
      case kIirLineStatus:
        (void)io_.In(base_ + kLsr);
        break;
      default:
        break;
    }
    id = io_.In(base_ + kIir);
  }
  // Sent after the last event is served. Without it the controller would hold back this line and
  // those of lower priority.
  io_.Out(pic::kCommandPort, pic::kNonSpecificEoi);
}

void InstallSerialDriver(std::shared_ptr<SerialPort> port) {
  // The handler's copy of the pointer keeps the port alive until program end. The wait is limited,
  // so a line that takes no bytes cannot hold up the exit.
  AddTerminationHandler([port](ExitState&) {
    // Bytes still in the transmit ring (the last words of a call) would be
    // lost once the handler is unhooked: give them a moment to go out.
    (void)port->WaitTransmitEmpty(kCloseDrainMs);
    port->Close();
  });
}

}  // namespace qp
