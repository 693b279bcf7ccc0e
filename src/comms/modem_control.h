// What AxleCall does with an AT-command modem through the serial driver:
// send a command until "OK", hang up by dropping DTR, wait for a ring and
// answer it, read the modem's result lines and turn a CONNECT result into a
// speed and an error-correction flag. F1 on the local keyboard ends the wait.
// Messages go to the screen only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "comms/serial_port.h"

namespace qp {

inline constexpr size_t kMaxLineLength = 255;

struct ModemLine {
  std::string text;
  bool timed_out = false;
};

struct ConnectResult {
  uint16_t speed = 0;  // bits per second; 0 = no connection
  bool arq = false;    // error-correcting connection
  std::string text;    // the modem's result line
};

struct CallResult {
  bool timed_out = false;
  ConnectResult connect;
};

// One line from the modem (or the local keyboard): printable characters
// collected up to CR, LF returning at once, BS/DEL removing the last one;
// at most 255 characters are kept. Ends after `limit_s` seconds.
ModemLine ReadModemLine(SerialPort& port, int limit_s);
// Sends `command` at once and again at every 5-second mark until the modem
// answers "OK", or returns when a key waits (the key stays unread).
void SendUntilOk(SerialPort& port, std::string_view command);
// Drops DTR for a second and raises it again until the carrier is gone.
void HangUp(SerialPort& port);
// Hangs up while a carrier is present, then sends `command` once.
void SendCommand(SerialPort& port, std::string_view command);
// Speed and error correction of a result line ("CONNECT 2400/ARQ").
ConnectResult ParseConnect(std::string_view text);
// After "ATA": the modem's result, skipping its echo, empty lines and ring
// reports (a RING already on its way when the ATA went out); after
// `limit_s` seconds in all, "NO CARRIER" (the answer attempt is abandoned).
ConnectResult WaitConnect(SerialPort& port, int limit_s, bool* timed_out = nullptr);
// Waits up to `limit_minutes` for a ring, answers it and returns the result;
// F1 ends the wait as a time-out.
CallResult WaitForCall(SerialPort& port, int limit_minutes);

// A wait's limit in whole seconds, counted as the line protocol counts it
// (the wrapping seconds of the time of day: passed once more than limit_s
// have elapsed), with a deadline of limit_s + 1 seconds on the monotonic
// clock behind it. The wrapping count starts over when one pass of a wait
// spans the minute's wrap (a line read that lasts beyond second 59); the
// deadline cannot be outrun that way.
class SecondsLimit final {
 public:
  explicit SecondsLimit(int limit_s);
  bool Passed() const;
  // Whole seconds left before Passed (0 once it has).
  int RemainingS() const;

 private:
  int limit_s_;
  int start_second_;
  int64_t start_ms_;
};

// The same for a limit in minutes (wrapping at midnight; the deadline is
// limit_minutes on the monotonic clock).
class MinutesLimit final {
 public:
  explicit MinutesLimit(int limit_minutes);
  // At least limit_minutes have elapsed.
  bool Reached() const;

 private:
  int limit_minutes_;
  int start_minute_;
  int64_t start_ms_;
};

// Empties the receive ring until it stays empty, or until give_up() says so
// (bytes that keep coming must not hold the caller beyond its own limit).
void DrainReceive(SerialPort& port, const std::function<bool()>& give_up);
// MillisNow() - start, across midnight.
uint32_t ElapsedMillis(uint32_t start_ms);

}  // namespace qp
