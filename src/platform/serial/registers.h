// The PC's serial hardware as a program addresses it, written once for the
// models (uart_model, pic_model, the port I/O) and the serial driver above
// them: the 16550A UART's registers and bits as offsets from a COM port's
// base, the master 8259's ports, and the COM port table (base address and
// IRQ of COM1 to COM4) with the decoding of an I/O port number.
#pragma once

#include <cstdint>

namespace qp::serial {

namespace uart {
// Register offsets.
inline constexpr int kData = 0;  // RBR / THR; DLL while DLAB
inline constexpr int kIer = 1;   // DLM while DLAB
inline constexpr int kIir = 2;   // read; FCR on write
inline constexpr int kLcr = 3;
inline constexpr int kMcr = 4;
inline constexpr int kLsr = 5;
inline constexpr int kMsr = 6;
inline constexpr int kScratch = 7;

// IER bits.
inline constexpr uint8_t kIerReceived = 0x01;
inline constexpr uint8_t kIerTransmitEmpty = 0x02;
inline constexpr uint8_t kIerLineStatus = 0x04;
inline constexpr uint8_t kIerModemStatus = 0x08;

// IIR values (bit 0 set: nothing pending); kIirFifoBits when FIFOs are on.
inline constexpr uint8_t kIirNone = 0x01;
inline constexpr uint8_t kIirModemStatus = 0x00;
inline constexpr uint8_t kIirTransmitEmpty = 0x02;
inline constexpr uint8_t kIirReceived = 0x04;
inline constexpr uint8_t kIirLineStatus = 0x06;
inline constexpr uint8_t kIirFifoBits = 0xC0;

// LCR bits: word length in bits 0-1 (3: eight bits), bit 2 two stop bits,
// parity in bits 3-5.
inline constexpr uint8_t kLcrEightBits = 0x03;
inline constexpr uint8_t kLcrTwoStopBits = 0x04;
inline constexpr uint8_t kLcrBreak = 0x40;
inline constexpr uint8_t kLcrDlab = 0x80;

// FCR (written at kIir): FIFOs on and both cleared; IIR's top bits then tell
// the UART type (kIirFifoBits).
inline constexpr uint8_t kFcrEnableAndClear = 0x07;

// The divisor latch counts this clock (the 1.8432 MHz crystal / 16).
inline constexpr uint32_t kClockBps = 115200;

// MCR bits.
inline constexpr uint8_t kMcrDtr = 0x01;
inline constexpr uint8_t kMcrRts = 0x02;
inline constexpr uint8_t kMcrOut1 = 0x04;
inline constexpr uint8_t kMcrOut2 = 0x08;
inline constexpr uint8_t kMcrLoop = 0x10;

// LSR bits.
inline constexpr uint8_t kLsrDataReady = 0x01;
inline constexpr uint8_t kLsrOverrun = 0x02;
inline constexpr uint8_t kLsrParity = 0x04;
inline constexpr uint8_t kLsrFraming = 0x08;
inline constexpr uint8_t kLsrBreak = 0x10;
inline constexpr uint8_t kLsrErrors = 0x1E;
inline constexpr uint8_t kLsrThrEmpty = 0x20;
inline constexpr uint8_t kLsrTransmitterEmpty = 0x40;

// MSR bits.
inline constexpr uint8_t kMsrDeltaCts = 0x01;
inline constexpr uint8_t kMsrDeltaDsr = 0x02;
inline constexpr uint8_t kMsrTrailingRi = 0x04;
inline constexpr uint8_t kMsrDeltaDcd = 0x08;
inline constexpr uint8_t kMsrCts = 0x10;
inline constexpr uint8_t kMsrDsr = 0x20;
inline constexpr uint8_t kMsrRi = 0x40;
inline constexpr uint8_t kMsrDcd = 0x80;
}  // namespace uart

namespace pic {
inline constexpr uint16_t kCommandPort = 0x20;
inline constexpr uint16_t kMaskPort = 0x21;
inline constexpr uint8_t kNonSpecificEoi = 0x20;
inline constexpr uint8_t kVectorBase = 0x08;  // IRQ n -> vector 8 + n
// The mask a PC BIOS leaves: timer, keyboard and cascade on, the rest masked.
inline constexpr uint8_t kBiosMask = 0xB8;
}  // namespace pic

struct ComPort {
  uint16_t base;
  int irq;
};

inline constexpr ComPort kComPorts[4] = {{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}};

// The interrupt vector of a COM port's IRQ.
constexpr uint8_t VectorOf(const ComPort& port) {
  return static_cast<uint8_t>(pic::kVectorBase + port.irq);
}

// 0..3 for an address within a COM port's eight registers, else -1.
inline int ComIndexOf(uint16_t port) {
  for (int i = 0; i < 4; ++i) {
    if (port >= kComPorts[i].base && port < kComPorts[i].base + 8) return i;
  }
  return -1;
}

}  // namespace qp::serial
