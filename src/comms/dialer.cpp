/*
 * Dials a number with AT commands and reads the modem's lines until one names a result, the
 * operator presses F1 or the time runs out. DialNumber makes a single attempt; a caller can use
 * DialWorthRetrying to decide on another and DialResultText to report the outcome.
 */
#include "comms/dialer.h"

#include <cctype>

#include "common/clock_fns.h"
#include "common/console.h"
#include "platform/coding.h"

namespace qp {
namespace {

constexpr uint32_t kDrainLimitMs = 2000;

std::string Trimmed(std::string_view text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && text[first] == ' ') ++first;
  while (last > first && text[last - 1] == ' ') --last;
  return std::string(text.substr(first, last - first));
}

// The result a line names, if it names one.
std::optional<DialResult> ResultOf(const std::string& line) {
  // Most results match by their beginning, so "CONNECT 2400/ARQ" counts as connected and "NO DIAL
  // TONE" as no dial tone, but ERROR must be the whole line. A line such as "RINGING" names no
  // result and the wait goes on.
  const std::string upper = UpperCase(line);
  if (upper.starts_with("CONNECT")) return DialResult::kConnected;
  if (upper.starts_with("BUSY")) return DialResult::kBusy;
  if (upper.starts_with("NO CARRIER")) return DialResult::kNoCarrier;
  if (upper.starts_with("NO ANSWER")) return DialResult::kNoAnswer;
  if (upper.starts_with("NO DIAL")) return DialResult::kNoDialtone;
  if (upper == "ERROR") return DialResult::kRefused;
  return std::nullopt;
}

}  // namespace

// A leading P picks pulse dialling and is removed: "P 555" becomes "ATDP555", while "555" becomes
// "ATDT555".
std::string DialCommand(std::string_view number) {
  const std::string trimmed = Trimmed(number);
  if (!trimmed.empty() && (trimmed[0] == 'P' || trimmed[0] == 'p')) {
    return "ATDP" + Trimmed(std::string_view(trimmed).substr(1));
  }
  return "ATDT" + trimmed;
}

bool DialWorthRetrying(DialResult result) {
  switch (result) {
    case DialResult::kBusy:
    case DialResult::kNoCarrier:
    case DialResult::kNoAnswer:
    case DialResult::kNoDialtone:
    case DialResult::kNoResult:
      return true;
    default:
      return false;
  }
}

std::string_view DialResultText(DialResult result) {
  switch (result) {
    case DialResult::kConnected:
      return "CONNECT";
    case DialResult::kBusy:
      return "BUSY";
    case DialResult::kNoCarrier:
      return "NO CARRIER";
    case DialResult::kNoAnswer:
      return "NO ANSWER";
    case DialResult::kNoDialtone:
      return "NO DIALTONE";
    case DialResult::kNoResult:
      return "no result from the modem";
    case DialResult::kRefused:
      return "ERROR";
    case DialResult::kAbandoned:
      return "abandoned (F1)";
  }
  return "unknown";
}

DialOutcome DialNumber(SerialPort& port, std::string_view number, int limit_s) {
  DialOutcome outcome;
  // Drops bytes left from before, so that a late result of an earlier attempt is not taken for
  // this one's.
  port.FlushReceive();
  const std::string command = DialCommand(number);
  Show("TX Modem: " + command);
  port.SendString(command);
  port.SendByte(13);

  const uint32_t start = MillisNow();
  // limit_s must not be negative: the unsigned conversion would turn it into a huge limit. The
  // limit covers the whole attempt and is not renewed by lines that arrive.
  const uint32_t limit_ms = static_cast<uint32_t>(limit_s) * 1000;
  std::string line;
  while (ElapsedMillis(start) <= limit_ms) {
    if (std::optional<Key> key = TakeKey()) {
      if (key->extended() && key->scan == keys::kF1) {
        Show("F1 pressed.  Wait.");
        port.SendByte(13);  // the modem abandons the dial
        outcome.result = DialResult::kAbandoned;
        return outcome;
      }
    }
    bool got = false;
    while (!port.ReceiveEmpty()) {
      got = true;
      const uint8_t c = port.ReadByte();
      if (c == 13 || c == 10) {
        // The echo of the command and empty lines are no result.
        if (!line.empty() && std::toupper(static_cast<unsigned char>(line[0])) != 'A') {
          Show(line);
          if (std::optional<DialResult> result = ResultOf(line)) {
            outcome.result = *result;
            outcome.text = line;
            if (*result == DialResult::kConnected) outcome.connect = ParseConnect(line);
            return outcome;
          }
        }
        line.clear();
      } else if (c >= 32 && c <= 126 && line.size() < kMaxLineLength) {
        line += static_cast<char>(c);
      }
    }
    // The processor is given up only when nothing arrived, so a burst of bytes is read without
    // pauses.
    if (!got) GiveAway();
  }
  // The CR makes the modem give up the dial. The pause and the drain then take in its answer, for
  // about two seconds at most even if bytes keep coming.
  port.SendByte(13);
  Delay(500);
  const uint32_t drain_start = MillisNow();
  DrainReceive(port, [&] { return ElapsedMillis(drain_start) > kDrainLimitMs; });
  outcome.result = DialResult::kNoResult;
  return outcome;
}

}  // namespace qp
