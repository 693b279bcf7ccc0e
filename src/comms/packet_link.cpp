/*
 * Runs the two sides of the packet exchange over a modem line. SendPacket repeats its packet until
 * an ACK arrives and closes with EOT; ReceivePacket asks with NAK, passes lines through
 * CheckPacket until one is accepted, then repeats ACK until an EOT arrives. Both take their input
 * through ReadLine, stop on their time limit or on loss of carrier, and give time away when
 * nothing is waiting to be read.
 */
#include "comms/packet_link.h"

#include "common/activity_log.h"
#include "common/clock_fns.h"
#include "common/console.h"
#include "common/dos_names.h"
#include "comms/modem_control.h"

namespace qp {
namespace {

void SendWord(SerialPort& port, std::string_view word) {
  port.SendString(word);
  port.SendByte(13);
}

// A mark of `period_s` that has not been used for a transmission yet.
bool FreshMark(int period_s, int* last_mark) {
  // With a period of 3, second 9 gives true once, further calls in second 9 give false, and the
  // next true comes at 12. A mark during which nobody calls is skipped, not made up for.
  const int second = SecondsNow();
  if (second % period_s != 0 || second == *last_mark) return false;
  *last_mark = second;
  return true;
}

std::string Quoted(std::string_view text) {
  std::string quoted(1, '"');
  quoted.append(text);
  quoted.push_back('"');
  return quoted;
}

}  // namespace

std::string ReadLine(SerialPort& port, int limit_s) {
  const SecondsLimit limit(limit_s);
  std::string text;
  bool timed_out = false;
  uint8_t c = 0;
  bool carrier = true;
  do {
    // Cleared on each pass, or the previous byte would be added again when nothing has arrived.
    c = 0;
    if (limit_s != 0) timed_out = limit.Passed();
    const bool got = !port.ReceiveEmpty();
    if (got) c = port.ReadByte();
    // Bytes past the maximum are still read and dropped up to the CR, so the tail of a long line
    // does not turn up as the next line.
    if (c != 0 && c != 10 && c != 13 && text.size() < kMaxLineLength) {
      text += static_cast<char>(c);
    }
    carrier = port.CarrierDetect();
    if (!got && !timed_out && carrier) GiveAwayToNextSecond();
  } while (!timed_out && c != 13 && carrier);
  // A part of a line is thrown away. An empty result can also mean a bare CR.
  if (c != 13) return {};
  return text;
}

bool CheckPacket(std::string_view line) {
  switch (TestPacket(line)) {
    case PacketFault::kWrongSize:
      Show("Length(Packet):= " + std::to_string(line.size()));
      Show("PacketLength  := " + std::to_string(kPacketLength));
      // A line of the wrong size may still carry a password, so it goes through DisplayLine.
      Show(Quoted(DisplayLine(line)));
      Show("Packet not correct size!");
      return false;
    case PacketFault::kWrongCheck:
      Show("Packet CRC ERROR!");
      return false;
    case PacketFault::kNone:
      break;
  }
  Show("Packet CRC Ok");
  return true;
}

bool SendPacket(SerialPort& port, std::string_view packet) {
  const SecondsLimit limit(kExchangeLimitS);
  bool acked = false;
  bool first = true;
  int last_mark = -1;
  bool carrier = true;
  bool timed_out = false;
  do {
    timed_out = limit.Passed();
    if (first || FreshMark(kPacketPeriodS, &last_mark)) {
      // The first packet goes out without waiting for a mark. Its second is noted so that, if it
      // is itself a mark, the next pass does not send again.
      if (first) last_mark = SecondsNow();
      first = false;
      Show("Sending Packet");
      SendWord(port, packet);
      Show(DisplayLine(packet));
    }
    const bool got = !port.ReceiveEmpty();
    // ReadLine can hold this loop for up to kLineLimitS, so marks may pass unused and the exchange
    // may overrun its own limit. Lines other than "ACK" are dropped.
    if (got && ReadLine(port, kLineLimitS) == "ACK") {
      acked = true;
      Show("ACK Received");
    }
    carrier = port.CarrierDetect();
    if (!got && !timed_out && !acked && carrier) GiveAwayToNextSecond();
  } while (!timed_out && !acked && carrier);
  if (!carrier) Show("Carrier lost");
  if (acked) {
    Show("Sending EOT");
    for (int i = 0; i < 3; ++i) SendWord(port, "EOT");
  }
  return acked;
}

std::string ReceivePacket(SerialPort& port) {
  const SecondsLimit limit(kExchangeLimitS);
  std::string packet;
  bool got = false;
  bool eot_seen = false;
  int last_mark = -1;  // NAK and ACK share the marks
  bool carrier = true;
  bool timed_out = false;
  do {
    timed_out = limit.Passed();
    if (!got && FreshMark(kReplyPeriodS, &last_mark)) {
      Show("Sending NAK");
      SendWord(port, "NAK");
    }
    const bool received = !port.ReceiveEmpty();
    if (received) {
      std::string line = ReadLine(port, kLineLimitS);
      // Once a packet is held, later copies of it are ignored and just "EOT" counts.
      if (got) {
        if (line == "EOT") {
          eot_seen = true;
          Show("EOT Received");
        }
      } else if (CheckPacket(line)) {
        got = true;
        packet = std::move(line);
      }
    }
    // After a NAK at second 10 and a packet within that same second, the first ACK waits for
    // second 15.
    if (got && FreshMark(kReplyPeriodS, &last_mark)) {
      Show("Sending ACK");
      SendWord(port, "ACK");
    }
    carrier = port.CarrierDetect();
    if (!received && !timed_out && !eot_seen && carrier) GiveAwayToNextSecond();
  } while (!timed_out && !eot_seen && carrier);
  if (!carrier) Show("Carrier lost");
  // An accepted packet is returned even when the EOT never came or the carrier dropped afterwards.
  return packet;
}

NodeIdent ParsePacket(std::string_view line) {
  NodeIdent ident = DecodeNodeIdent(line);
  LogLine("Remote Version = " + PrintableText(ident.Version));
  return ident;
}

}  // namespace qp
