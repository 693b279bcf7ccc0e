// Dialling out through an AT-command modem on the serial driver: the dial
// command for a number as Install and FormCtl keep it ("P" in front asks for
// pulse dialling), and one try with the modem's result read into an outcome.
// F1 on the local keyboard abandons the try. Messages go to the screen only.
#pragma once

#include <string>
#include <string_view>

#include "comms/modem_control.h"
#include "comms/serial_port.h"

namespace qp {

// How long one try waits for the modem's result (a modem's own wait for
// carrier is shorter: 50 s by default).
inline constexpr int kDialResultLimitS = 60;

enum class DialResult {
  kConnected,
  kBusy,
  kNoCarrier,
  kNoAnswer,
  kNoDialtone,
  kNoResult,   // the modem said nothing that ends a dial in time
  kRefused,    // the modem answered ERROR
  kAbandoned,  // F1
};

struct DialOutcome {
  DialResult result = DialResult::kNoResult;
  ConnectResult connect;  // kConnected: the speed and error correction
  std::string text;       // the modem's result line (empty when none)
};

// "ATDT" + number, or "ATDP" + the rest for a number that begins with "P"
// (in any case); blanks at either end dropped.
std::string DialCommand(std::string_view number);
// True for the results after which a node dials again.
bool DialWorthRetrying(DialResult result);
// "BUSY", "NO CARRIER", ... as a sysop reads them.
std::string_view DialResultText(DialResult result);

// Sends the dial command and reads the modem's lines (its echo and empty
// lines skipped) until a result: CONNECT, BUSY, NO CARRIER, NO ANSWER, NO
// DIALTONE or ERROR; after limit_s seconds without one, a carriage return
// abandons the try (kNoResult).
DialOutcome DialNumber(SerialPort& port, std::string_view number, int limit_s = kDialResultLimitS);

}  // namespace qp
