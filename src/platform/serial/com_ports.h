// The PC's serial port table: base I/O address and IRQ of COM1 to COM4, and
// the decoding of an I/O port number into a COM port and register offset.
#pragma once

#include <cstdint>

namespace qp::serial {

struct ComPort {
  uint16_t base;
  int irq;
};

inline constexpr ComPort kComPorts[4] = {{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}};

// 0..3 for an address within a COM port's eight registers, else -1.
inline int ComIndexOf(uint16_t port) {
  for (int i = 0; i < 4; ++i) {
    if (port >= kComPorts[i].base && port < kComPorts[i].base + 8) return i;
  }
  return -1;
}

}  // namespace qp::serial
