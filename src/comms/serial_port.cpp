#include "comms/serial_port.h"

#include "common/clock_fns.h"
#include "platform/runtime.h"

namespace qp {
namespace {

// UART registers, as offsets from the port's base address.
constexpr uint16_t kData = 0;             // receive buffer / transmit holding; divisor low
constexpr uint16_t kInterruptEnable = 1;  // divisor high while the latch is on
constexpr uint16_t kInterruptId = 2;      // read; FIFO control when written
constexpr uint16_t kLineControl = 3;
constexpr uint16_t kModemControl = 4;
constexpr uint16_t kLineStatus = 5;
constexpr uint16_t kModemStatus = 6;

// The 8259 interrupt controller.
constexpr uint16_t kPicCommand = 0x20;
constexpr uint16_t kPicMask = 0x21;
constexpr uint8_t kEndOfInterrupt = 0x20;

constexpr uint8_t kLcrDivisorLatch = 0x80;
constexpr uint8_t kLcrBreak = 0x40;
constexpr uint8_t kMcrDtr = 0x01;
constexpr uint8_t kMcrRtsOut2 = 0x0A;
constexpr uint8_t kIerReceivedData = 0x01;
constexpr uint8_t kIerTransmitterEmpty = 0x02;
constexpr uint8_t kLsrTransmitHoldingEmpty = 0x20;
constexpr uint8_t kMsrCarrierDetect = 0x80;

struct PortEntry {
  uint16_t base;
  uint8_t irq;
  uint8_t vector;
};
constexpr PortEntry kPorts[4] = {
    {0x3F8, 4, 0x0C}, {0x2F8, 3, 0x0B}, {0x3E8, 4, 0x0C}, {0x2E8, 3, 0x0B}};

constexpr uint32_t kUartClock = 115200;
constexpr uint32_t kMillisPerDay = 86400000;
constexpr uint32_t kCloseDrainMs = 2000;

}  // namespace

uint8_t DetectUart(serial::PortIo& io, int port) {
  if (port < 1 || port > 4) return kUartNone;
  const uint16_t fifo = kPorts[port - 1].base + kInterruptId;
  io.Out(fifo, 0x07);  // enable and clear the FIFOs
  const uint8_t value = io.In(fifo);
  const uint8_t type = value == 0xFF ? kUartNone : static_cast<uint8_t>(value >> 6);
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
  const PortEntry& entry = kPorts[port - 1];
  const uint16_t base = entry.base;
  io_.Out(base + kInterruptEnable, 0x00);
  if (io_.In(base + kInterruptEnable) != 0x00) return kOpenNoUart;

  port_ = port;
  base_ = base;
  irq_mask_bit_ = static_cast<uint8_t>(1u << entry.irq);
  vector_ = entry.vector;
  {
    serial::InterruptsOff off(io_);
    saved_pic_mask_ = io_.In(kPicMask);
    io_.Out(kPicMask, saved_pic_mask_ | irq_mask_bit_);
  }
  rx_.Clear();
  tx_.Clear();
  rx_removed_ = 0;
  io_.ReceiveRingOpened(base_, kRingSlots);
  saved_handler_ = io_.GetVector(vector_);
  io_.SetVector(vector_, [this] { HandleInterrupt(); });
  open_ = true;

  io_.Out(base_ + kLineControl, 0x03);  // 8 data bits, no parity, 1 stop bit
  {
    serial::InterruptsOff off(io_);
    const uint8_t mcr = io_.In(base_ + kModemControl);
    io_.Out(base_ + kModemControl, (mcr & kMcrDtr) | kMcrRtsOut2);
  }
  io_.Out(base_ + kInterruptEnable, kIerReceivedData);
  transmit_interrupt_on_ = false;
  {
    serial::InterruptsOff off(io_);
    io_.Out(kPicMask, io_.In(kPicMask) & static_cast<uint8_t>(~irq_mask_bit_));
  }
  return kOpenOk;
}

void SerialPort::Close() {
  if (!open_) return;
  open_ = false;
  {
    serial::InterruptsOff off(io_);
    const uint8_t now = io_.In(kPicMask);
    io_.Out(kPicMask,
            static_cast<uint8_t>((now & ~irq_mask_bit_) | (saved_pic_mask_ & irq_mask_bit_)));
  }
  io_.SetVector(vector_, saved_handler_);
  saved_handler_ = nullptr;
}

void SerialPort::SetSpeed(uint16_t bps) {
  if (!open_) return;
  if (bps < 2) bps = 2;
  SendQueuedFirst();
  const uint32_t divisor = kUartClock / bps;
  serial::InterruptsOff off(io_);
  const uint8_t lcr = io_.In(base_ + kLineControl);
  io_.Out(base_ + kLineControl, lcr | kLcrDivisorLatch);
  io_.Out(base_ + kData, static_cast<uint8_t>(divisor & 0xFF));
  io_.Out(base_ + kInterruptEnable, static_cast<uint8_t>(divisor >> 8));
  io_.Out(base_ + kLineControl, io_.In(base_ + kLineControl) & ~kLcrDivisorLatch);
}

void SerialPort::SetLine(int parity_code, int stop_bits) {
  if (!open_) return;
  static constexpr uint8_t kByParity[5] = {0x03, 0x1A, 0x0A, 0x3A, 0x2A};
  uint8_t value = parity_code >= 0 && parity_code <= 4 ? kByParity[parity_code] : 0x03;
  if (stop_bits == 2) value |= 0x04;
  SendQueuedFirst();
  serial::InterruptsOff off(io_);
  io_.Out(base_ + kLineControl, (io_.In(base_ + kLineControl) & kLcrBreak) | value);
}

void SerialPort::SendQueuedFirst() { (void)WaitTransmitEmpty(kTransmitDrainLimitMs); }

void SerialPort::RaiseDtr() {
  if (!open_) return;
  SendQueuedFirst();
  serial::InterruptsOff off(io_);
  io_.Out(base_ + kModemControl, io_.In(base_ + kModemControl) | kMcrDtr);
}

void SerialPort::LowerDtr() {
  if (!open_) return;
  SendQueuedFirst();
  serial::InterruptsOff off(io_);
  io_.Out(base_ + kModemControl, io_.In(base_ + kModemControl) & 0xFE);
}

bool SerialPort::CarrierDetect() {
  if (!open_) return false;
  return (io_.In(base_ + kModemStatus) & kMsrCarrierDetect) != 0;
}

bool SerialPort::ReceiveEmpty() {
  if (!open_) return true;
  serial::InterruptsOff off(io_);
  return rx_.count == 0;
}

uint8_t SerialPort::ReadByte() {
  if (!open_) return 0;
  serial::InterruptsOff off(io_);
  if (rx_.count == 0) return 0;
  const uint8_t byte = rx_.slots[rx_.tail];
  rx_.tail = Advance(rx_.tail);
  --rx_.count;
  io_.ReceiveRingRemoved(base_, ++rx_removed_);
  return byte;
}

bool SerialPort::TransmitNotFull() {
  if (!open_) return true;
  serial::InterruptsOff off(io_);
  return tx_.count < kRingSlots;
}

bool SerialPort::TransmitEmpty() {
  if (!open_) return true;
  serial::InterruptsOff off(io_);
  return tx_.count == 0;
}

bool SerialPort::WaitTransmitEmpty(uint32_t limit_ms) {
  const uint32_t start = MillisNow();
  auto elapsed = [start] {
    const uint32_t now = MillisNow();
    return now >= start ? now - start : now + kMillisPerDay - start;
  };
  while (!TransmitEmpty()) {
    if (elapsed() >= limit_ms) return false;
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
  while (open_ && n > 0) {
    {
      serial::InterruptsOff off(io_);
      while (n > 0 && tx_.count < kRingSlots) {
        tx_.slots[tx_.head] = *bytes++;
        tx_.head = Advance(tx_.head);
        ++tx_.count;
        --n;
      }
      if (!transmit_interrupt_on_ && tx_.count > 0) {
        io_.Out(base_ + kInterruptEnable, io_.In(base_ + kInterruptEnable) | kIerTransmitterEmpty);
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
  rx_removed_ += static_cast<uint32_t>(rx_.count);
  io_.ReceiveRingRemoved(base_, rx_removed_);
  rx_.Clear();
}

void SerialPort::FlushTransmit() {
  if (!open_) return;
  serial::InterruptsOff off(io_);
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
  uint8_t id = io_.In(base_ + kInterruptId);
  while ((id & 0x01) == 0) {
    switch (id >> 1) {
      case 2: {  // received data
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
      case 1:  // transmitter empty
        if (tx_.count == 0) {
          io_.Out(base_ + kInterruptEnable,
                  io_.In(base_ + kInterruptEnable) & ~kIerTransmitterEmpty);
          transmit_interrupt_on_ = false;
        } else if (io_.In(base_ + kLineStatus) & kLsrTransmitHoldingEmpty) {
          io_.Out(base_ + kData, tx_.slots[tx_.tail]);
          tx_.tail = Advance(tx_.tail);
          --tx_.count;
        }
        break;
      case 0:  // modem status
        (void)io_.In(base_ + kModemStatus);
        break;
      case 3:  // line status
        (void)io_.In(base_ + kLineStatus);
        break;
      default:
        break;
    }
    id = io_.In(base_ + kInterruptId);
  }
  io_.Out(kPicCommand, kEndOfInterrupt);
}

void InstallSerialDriver(std::shared_ptr<SerialPort> port) {
  AddTerminationHandler([port](ExitState&) {
    // Bytes still in the transmit ring (the last words of a call) would be
    // lost once the handler is unhooked: give them a moment to go out.
    (void)port->WaitTransmitEmpty(kCloseDrainMs);
    port->Close();
  });
}

}  // namespace qp
