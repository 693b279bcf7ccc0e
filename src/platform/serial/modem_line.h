// The line protocol between a program's serial port and qpmodem, spoken over
// the Unix stream socket that qpmodem creates as its line. Both directions
// carry the data bytes with 0xFF escaped, interleaved with small control
// frames for the RS-232 signals, in order:
//
//   bytes           meaning
//   b (b != FF)     data byte b
//   FF FF           data byte FF
//   FF c lo hi      control frame c (c != FF), value lo + 256 * hi
//
//   frame  direction         value
//   'D'    program -> modem  DTR: 0 off, 1 on
//   'R'    program -> modem  RTS: 0 off, 1 on
//   'B'    program -> modem  baud-rate divisor (bits per second = 115200 / value)
//   'L'    program -> modem  line control (data bits, parity, stop bits as in LCR)
//   'S'    modem -> program  modem status: bit 0 DCD, 1 RI, 2 DSR, 3 CTS, and
//                            bit 8 the DTR the modem last saw from the line
//
// The modem sends 'S' first on every connection and again on each change, so
// a program that opens the line learns at once whether a call is up. Unknown
// frames are ignored. One program at a time: a second connection to the line
// is closed at once, before any frame.
#pragma once

#include <cstdint>
#include <string>

namespace qp::serial::line {

inline constexpr uint8_t kEscape = 0xFF;
inline constexpr uint8_t kDtr = 'D';
inline constexpr uint8_t kRts = 'R';
inline constexpr uint8_t kDivisor = 'B';
inline constexpr uint8_t kLineControl = 'L';
inline constexpr uint8_t kStatus = 'S';

inline constexpr uint16_t kStatusDcd = 0x01;
inline constexpr uint16_t kStatusRi = 0x02;
inline constexpr uint16_t kStatusDsr = 0x04;
inline constexpr uint16_t kStatusCts = 0x08;
inline constexpr uint16_t kStatusDtr = 0x100;

// Largest encoding of one data byte or frame.
inline constexpr size_t kMaxEncoded = 4;

// Appends the encoding of a data byte (1 or 2 bytes) or a frame (4 bytes).
void AppendData(std::string& out, uint8_t byte);
void AppendFrame(std::string& out, uint8_t frame, uint16_t value);

// Connects to the line socket at `path` without waiting for the modem's
// first frame: the descriptor (non-blocking if asked), or -1 with connect's
// errno (a Unix socket connects at once while its modem listens).
int OpenLineSocket(const std::string& path, bool non_blocking);

// Connects to the line socket at `path` and reads the modem's first status
// frame into *status, waiting up to timeout_ms for it. Returns the blocking
// descriptor, or -1 with errno set when the line cannot be reached (connect's
// errno), is in use by another program (closed before any frame: EBUSY) or
// does not answer in time (ETIMEDOUT).
int ConnectLine(const std::string& path, int timeout_ms, uint16_t* status);

// Splits the incoming stream into data bytes and frames; keeps a partial
// frame across calls.
class Decoder final {
 public:
  enum class Kind { kNone, kData, kFrame };
  struct Item {
    Kind kind = Kind::kNone;
    uint8_t byte = 0;  // data byte, or frame letter
    uint16_t value = 0;
  };
  // Feeds one byte; returns what it completes (kNone while inside a frame).
  Item Feed(uint8_t byte);
  // True between items (not inside an escape or frame).
  bool at_boundary() const { return state_ == State::kData; }

 private:
  enum class State { kData, kEscaped, kLow, kHigh };
  State state_ = State::kData;
  uint8_t frame_ = 0;
  uint8_t low_ = 0;
};

}  // namespace qp::serial::line
