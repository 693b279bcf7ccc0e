/*
 * Answers incoming calls on a Hayes-style modem and turns its replies into a connection result.
 * WaitForCall reads lines with ReadModemLine until one looks like a ring, sends ATA, and lets
 * WaitConnect pass the final line to ParseConnect; a speed of 0 means no connection and sends it
 * back to waiting. Commands go out through SendUntilOk or SendCommand, which first hang up a live
 * carrier. The waits poll in a loop, yield with GiveAway when idle, and are bounded by
 * SecondsLimit and MinutesLimit, which pair a wrapping time-of-day count with a monotonic
 * deadline.
 */
#include "comms/modem_control.h"

#include <algorithm>

#include "common/clock_fns.h"
#include "common/console.h"
#include "platform/coding.h"

namespace qp {
namespace {

constexpr uint32_t kMillisPerDay = 86400000;
constexpr uint32_t kDrainLimitMs = 5000;

// Echo of a command ("ATA") or an empty line: skipped while waiting for a result.
bool IsEchoOrEmpty(const std::string& text) { return text.empty() || UpperCase(text[0]) == 'A'; }

// The modem's ring report: the line WaitForCall answers.
bool IsRingReport(const std::string& text) { return !text.empty() && text[0] == 'R'; }

}  // namespace

SecondsLimit::SecondsLimit(int limit_s)
    : limit_s_(limit_s), start_second_(SecondsNow()), start_ms_(MonotonicMillis()) {}

bool SecondsLimit::Passed() const {
  return ElapsedSeconds(start_second_) > limit_s_ ||
         MonotonicMillis() - start_ms_ >= (static_cast<int64_t>(limit_s_) + 1) * 1000;
}

// The smaller of the two counts wins. With a limit of 45 and 10.2 s gone, the clock gives (46000 -
// 10200) / 1000 = 35, and the second count gives 35 or 34, depending on where in a second the wait
// began.
int SecondsLimit::RemainingS() const {
  const int64_t left_ms =
      (static_cast<int64_t>(limit_s_) + 1) * 1000 - (MonotonicMillis() - start_ms_);
  const int by_count = limit_s_ - ElapsedSeconds(start_second_);
  const int by_clock = static_cast<int>(std::max<int64_t>(0, left_ms / 1000));
  return std::max(0, std::min(by_count, by_clock));
}

MinutesLimit::MinutesLimit(int limit_minutes)
    : limit_minutes_(limit_minutes), start_minute_(MinutesNow()), start_ms_(MonotonicMillis()) {}

bool MinutesLimit::Reached() const {
  return ElapsedMinutes(start_minute_) >= limit_minutes_ ||
         MonotonicMillis() - start_ms_ >= static_cast<int64_t>(limit_minutes_) * 60000;
}

// Midnight example: start 86399900 and now 50 give 50 + 86400000 - 86399900 = 150. Valid only for
// spans shorter than a day.
uint32_t ElapsedMillis(uint32_t start_ms) {
  const uint32_t now = MillisNow();
  return now >= start_ms ? now - start_ms : now + kMillisPerDay - start_ms;
}

void DrainReceive(SerialPort& port, const std::function<bool()>& give_up) {
  port.FlushReceive();
  // give_up is asked only while bytes are still arriving; a ring that is empty after the first
  // flush returns at once.
  while (!port.ReceiveEmpty() && !give_up()) {
    port.FlushReceive();
    GiveAway();
  }
}

ModemLine ReadModemLine(SerialPort& port, int limit_s) {
  const SecondsLimit limit(limit_s);
  ModemLine line;
  uint8_t c = 0;
  do {
    // Zero stands for "nothing read yet", so a NUL byte leaves the inner loop polling instead of
    // ending it.
    c = 0;
    while (c == 0 && !line.timed_out) {
      // The limit is tested before the poll, so a byte already waiting when time runs out is still
      // taken. On a time-out the text may hold a partial line.
      line.timed_out = limit.Passed();
      bool got = false;
      if (std::optional<Key> key = TakeKey()) {
        c = key->ch;
        got = true;
      }
      if (!port.ReceiveEmpty()) {
        c = port.ReadByte();
        got = true;
      }
      if (!got && !line.timed_out) GiveAway();
    }
    if (c >= 32 && c <= 126) {
      if (line.text.size() < kMaxLineLength) line.text += static_cast<char>(c);
    } else if (c == 8 || c == 127) {
      if (!line.text.empty()) line.text.pop_back();
    } else if (c == 10) {
      // A reply framed as CR LF "OK" CR LF therefore reads as empty, empty, "OK", empty; callers
      // must expect the empty lines.
      return line;
    }
  } while (c != 13 && !line.timed_out);
  return line;
}

void SendUntilOk(SerialPort& port, std::string_view command) {
  // With a carrier up the modem is online and would pass the command to the far end as data.
  if (port.CarrierDetect()) HangUp(port);
  bool first = true;
  bool sent = false;
  std::string response;
  for (;;) {
    // `sent` limits a mark to one transmission although the loop passes many times within that
    // second. Started at second 12, the command goes out at 12, 15 and 20; started at 15, it goes
    // out at 15 and next at 20.
    if (SecondsNow() % 5 == 0 || first) {
      first = false;
      if (!sent) {
        Show("TX Modem: " + std::string(command));
        port.SendString(command);
        port.SendByte(13);
        sent = true;
      }
    } else {
      sent = false;
    }
    bool idle = true;
    if (!port.ReceiveEmpty()) {
      idle = false;
      ModemLine line = ReadModemLine(port, 5);
      response = line.text;
      if (line.timed_out) Show("\a\a");
      if (!response.empty()) Show(response);
    }
    // Tested before the "OK", so a waiting key ends the wait even if the modem has just answered,
    // and the receive ring is then left unflushed.
    if (KeyWaiting()) return;
    if (response == "OK") break;
    if (idle) GiveAway();
  }
  port.FlushReceive();
}

// There is no time limit: the call returns only when the carrier is gone, so the modem must be set
// to hang up when DTR drops.
void HangUp(SerialPort& port) {
  do {
    port.LowerDtr();
    Delay(1000);
    port.RaiseDtr();
  } while (port.CarrierDetect());
}

void SendCommand(SerialPort& port, std::string_view command) {
  while (port.CarrierDetect()) HangUp(port);
  port.SendString(command);
  port.SendByte(13);
  // Gives the modem half a second to act; its answer is not read here and stays in the receive
  // ring.
  Delay(500);
}

ConnectResult ParseConnect(std::string_view text) {
  ConnectResult result;
  result.text = std::string(text);
  // Anything not starting with "C", such as "NO CARRIER" or "BUSY", keeps speed 0.
  if (text.empty() || text[0] != 'C') return result;
  result.speed = 300;
  if (text.size() >= 9) {
    // Index 8 is the first digit after "CONNECT ". "CONNECT 2400/ARQ" has '2' there and gives 2400
    // with arq set by the slash; a bare "CONNECT" is too short and stays at 300.
    switch (text[8]) {
      case '2':
        result.speed = 2400;
        break;
      case '9':
        result.speed = 9600;
        break;
      case '3':
        result.speed = 38400;
        break;
      case '1':
        result.speed = text.size() >= 10 && text[9] == '2' ? 1200 : 19200;
        break;
      default:
        break;
    }
  }
  result.arq = text.find_first_of("/\\") != std::string_view::npos;
  return result;
}

ConnectResult WaitConnect(SerialPort& port, int limit_s, bool* timed_out) {
  // The limit holds for the whole wait, however many lines the modem sends.
  // A ring report is no result of the answer: it was on its way before the
  // modem took the ATA (a caller that waited long for the answer has several
  // queued), and taken as the result it would leave the call unanswered and
  // have the next one answered again, the second ATA reaching the caller.
  const SecondsLimit limit(limit_s);
  ModemLine line;
  do {
    if (limit.Passed()) {
      line.timed_out = true;
      break;
    }
    line = ReadModemLine(port, limit.RemainingS());
  } while (!line.timed_out && (IsEchoOrEmpty(line.text) || IsRingReport(line.text)));
  if (timed_out != nullptr) *timed_out = line.timed_out;
  if (line.timed_out) {
    // Replaces any partial text, so ParseConnect cannot take half a CONNECT line for a connection.
    line.text = "NO CARRIER";
    port.SendByte(13);  // the modem abandons the answer attempt
    Delay(500);
    const uint32_t drain_start = MillisNow();
    // A late result left in the ring could be read as the answer to the next call; the 5 s cap
    // stops a chattering line from holding the wait.
    DrainReceive(port, [&] { return ElapsedMillis(drain_start) > kDrainLimitMs; });
  }
  return ParseConnect(line.text);
}

CallResult WaitForCall(SerialPort& port, int limit_minutes) {
  CallResult result;
  const MinutesLimit limit(limit_minutes);
  auto expired = [&] { return limit.Reached(); };
  DrainReceive(port, expired);
  for (;;) {
    // Taken before the ring is polled, so a call arriving on the last pass is still answered.
    // timed_out can then be true together with a nonzero speed.
    result.timed_out = expired();
    if (std::optional<Key> key = TakeKey()) {
      if (key->extended() && key->scan == keys::kF1) {
        Show("F1 pressed.  Wait.");
        result.timed_out = true;
        return result;
      }
    }
    bool idle = true;
    if (!port.ReceiveEmpty()) {
      idle = false;
      ModemLine line;
      do {
        line = ReadModemLine(port, 5);
      } while (!line.timed_out && IsEchoOrEmpty(line.text) && !expired());
      // A time-out of the line read is not checked here: a ring report whose CR never came is
      // still answered.
      if (IsRingReport(line.text)) {
        Show(line.text);
        Delay(500);
        port.SendString("ATA\r");
        // Can run up to about 45 s past the minute limit, which is not tested during the answer.
        result.connect = WaitConnect(port, 45);
        if (result.connect.speed == 0) {
          Show();
          Show("Press F1 to abort.");
          Show();
          Show("Waiting for a call...");
        }
      }
    }
    if (result.timed_out || result.connect.speed != 0) break;
    if (idle) GiveAway();
  }
  return result;
}

}  // namespace qp
