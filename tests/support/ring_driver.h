// A small interrupt-driven COM port user for host port I/O tests and the line
// benchmark: the handler loop of a PC serial driver with a 1024-byte receive
// ring that drops when full (counting the drops) and a transmit ring, the
// program side touching them only with interrupts off and telling the port
// I/O what leaves the receive ring.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/serial/pic_model.h"
#include "platform/serial/port_io.h"
#include "platform/serial/uart_model.h"

namespace qp::serial::testing {

class RingDriver {
 public:
  static constexpr int kSize = 1024;

  // COM1..COM4 as in the PC's port table.
  RingDriver(PortIo& io, int com)
      : io_(io),
        base_(std::array<uint16_t, 4>{0x3F8, 0x2F8, 0x3E8, 0x2E8}[com - 1]),
        irq_(com % 2 == 1 ? 4 : 3) {}
  ~RingDriver() { Close(); }

  // False when no UART answers.
  bool Open() {
    io_.Out(base_ + uart::kIer, 0);
    if (io_.In(base_ + uart::kIer) != 0) return false;
    rx_tail_ = rx_count_ = 0;
    removed_ = 0;
    io_.ReceiveRingOpened(base_, kSize);
    io_.SetVector(pic::kVectorBase + irq_, [this] { Handler(); });
    io_.Out(base_ + uart::kLcr, 0x03);
    {
      InterruptsOff off(io_);
      io_.Out(base_ + uart::kMcr, (io_.In(base_ + uart::kMcr) & uart::kMcrDtr) | 0x0A);
    }
    io_.Out(base_ + uart::kIer, uart::kIerReceived);
    {
      InterruptsOff off(io_);
      io_.Out(pic::kMaskPort, io_.In(pic::kMaskPort) & ~(1 << irq_));
    }
    open_ = true;
    return true;
  }
  void Close() {
    if (!open_) return;
    open_ = false;
    InterruptsOff off(io_);
    io_.Out(pic::kMaskPort, io_.In(pic::kMaskPort) | (1 << irq_));
    io_.SetVector(pic::kVectorBase + irq_, {});
  }
  void SetDivisor(uint16_t divisor) {
    InterruptsOff off(io_);
    const uint8_t lcr = io_.In(base_ + uart::kLcr);
    io_.Out(base_ + uart::kLcr, lcr | uart::kLcrDlab);
    io_.Out(base_ + uart::kData, divisor & 0xFF);
    io_.Out(base_ + uart::kIer, divisor >> 8);
    io_.Out(base_ + uart::kLcr, lcr);
  }
  void SetDtr(bool on) {
    InterruptsOff off(io_);
    const uint8_t mcr = io_.In(base_ + uart::kMcr);
    io_.Out(base_ + uart::kMcr, on ? (mcr | uart::kMcrDtr) : (mcr & ~uart::kMcrDtr));
  }
  bool Carrier() { return (io_.In(base_ + uart::kMsr) & uart::kMsrDcd) != 0; }

  // As the PC driver's ReceiveEmpty and ReadByte: a section each.
  bool ReceiveEmpty() {
    InterruptsOff off(io_);
    return rx_count_ == 0;
  }
  uint8_t ReadByte() {
    InterruptsOff off(io_);
    if (rx_count_ == 0) return 0;
    const uint8_t byte = rx_[rx_tail_];
    rx_tail_ = (rx_tail_ + 1) % kSize;
    --rx_count_;
    io_.ReceiveRingRemoved(base_, ++removed_);
    return byte;
  }
  // Reads what waits (up to max bytes) the way the driver's users do.
  std::string Read(size_t max = SIZE_MAX) {
    std::string out;
    while (out.size() < max && !ReceiveEmpty()) out.push_back(static_cast<char>(ReadByte()));
    return out;
  }
  // Queues what fits; returns how many bytes were taken.
  size_t Send(std::string_view bytes) {
    size_t n = 0;
    for (; n < bytes.size(); ++n) {
      InterruptsOff off(io_);
      if (tx_count_ == kSize) break;
      tx_[(tx_tail_ + tx_count_) % kSize] = static_cast<uint8_t>(bytes[n]);
      ++tx_count_;
      io_.Out(base_ + uart::kIer, io_.In(base_ + uart::kIer) | uart::kIerTransmitEmpty);
    }
    return n;
  }
  bool TransmitFull() {
    InterruptsOff off(io_);
    return tx_count_ == kSize;
  }
  bool TransmitEmpty() {
    InterruptsOff off(io_);
    return tx_count_ == 0;
  }
  int received_waiting() {
    InterruptsOff off(io_);
    return rx_count_;
  }
  int64_t dropped() {
    InterruptsOff off(io_);
    return dropped_;
  }

 private:
  void Handler() {
    for (uint8_t iir = io_.In(base_ + uart::kIir); !(iir & 1); iir = io_.In(base_ + uart::kIir)) {
      switch ((iir >> 1) & 3) {
        case 2: {
          const uint8_t byte = io_.In(base_ + uart::kData);
          if (rx_count_ < kSize) {
            rx_[(rx_tail_ + rx_count_) % kSize] = byte;
            ++rx_count_;
          } else {
            ++dropped_;
            io_.ReceiveRingRemoved(base_, ++removed_);
          }
          break;
        }
        case 1:
          if (tx_count_ == 0) {
            io_.Out(base_ + uart::kIer, io_.In(base_ + uart::kIer) & ~uart::kIerTransmitEmpty);
          } else if (io_.In(base_ + uart::kLsr) & uart::kLsrThrEmpty) {
            io_.Out(base_ + uart::kData, tx_[tx_tail_]);
            tx_tail_ = (tx_tail_ + 1) % kSize;
            --tx_count_;
          }
          break;
        case 0:
          io_.In(base_ + uart::kMsr);
          break;
        case 3:
          io_.In(base_ + uart::kLsr);
          break;
      }
    }
    io_.Out(pic::kCommandPort, pic::kNonSpecificEoi);
  }

  PortIo& io_;
  uint16_t base_;
  int irq_;
  bool open_ = false;
  std::array<uint8_t, kSize> rx_{};
  int rx_tail_ = 0;
  int rx_count_ = 0;
  std::array<uint8_t, kSize> tx_{};
  int tx_tail_ = 0;
  int tx_count_ = 0;
  int64_t dropped_ = 0;
  uint32_t removed_ = 0;  // read out of the ring since open, told to the port I/O
};

}  // namespace qp::serial::testing
