/*
 * Drives a node's call to the hub from sign-on to answer packet over an abstract line, and
 * supplies the serial version of that line. RunNodeExchange calls the steps of Exchange in a fixed
 * order; the first one to return an outcome ends the call, and the stamps gathered so far stay in
 * the result. The steps repeat their words on a period or on time-of-day marks and sleep inside
 * ReadLine, whose deadline is cut short so that the next transmission is not missed.
 * SerialNodeTransport keeps a partial line and a running clock between calls.
 */
#include "comms/node_exchange.h"

#include <algorithm>

#include "common/clock_fns.h"
#include "common/console.h"
#include "comms/modem_control.h"

namespace qp {
namespace {

constexpr int64_t kPacketLimitMs = 30000;
constexpr int kPacketPeriodS = 3;
constexpr int kReplyPeriodS = 5;
constexpr size_t kMaxLine = 255;

// One call's protocol steps. A step returns nothing to go on, or the outcome that ends the call;
// ReceiveAnswerPacket instead returns an empty string on failure. It holds references only, so
// line and report must outlive it.
class Exchange {
 public:
  Exchange(NodeTransport& line, const NodeExchangeReport& report) : line_(line), report_(report) {}

  // A mark of `period_s` not yet used for a transmission.
  bool FreshMark(int period_s, int* last_mark) {
    // With period 3, second 12 passes once, is refused for the rest of that second, and 15 is the
    // next mark. A last_mark of -1 equals no second, so the first mark is always free.
    const int second = line_.SecondNow();
    if (second % period_s != 0 || second == *last_mark) return false;
    *last_mark = second;
    return true;
  }
  void Word(std::string_view word) {
    std::string bytes(word);
    bytes += '\r';
    line_.Send(bytes);
  }
  void Step(std::string_view text) {
    if (report_.step) report_.step(text);
  }
  void Detail(std::string_view text) {
    if (report_.detail) report_.detail(text);
  }
  // Why the line cannot go on, if it cannot.
  std::optional<NodeOutcome> Broken() {
    // Asked first, so F1 is reported as abandoned even if the carrier has gone too.
    if (line_.Abandoned()) return NodeOutcome::kAbandoned;
    if (!line_.Connected()) return NodeOutcome::kLineDropped;
    return std::nullopt;
  }
  // A line before `deadline_ms`, waking at the next second for the marks.
  std::optional<std::string> NextLine(int64_t deadline_ms) {
    // May return nothing well before the deadline, once a second; callers loop and check the time
    // themselves.
    return line_.ReadLine(std::min(deadline_ms, line_.NextSecondMs()));
  }

  std::optional<NodeOutcome> AwaitSignOn(int wait_ms, bool* signed_on) {
    const int64_t end = line_.NowMs() + wait_ms;
    while (wait_ms > 0 && line_.NowMs() < end) {
      if (line_.Abandoned()) return NodeOutcome::kAbandoned;
      // What came before the carrier went is read first: a modem that
      // found no line free says BUSY and hangs up at once.
      const std::optional<std::string> text = line_.ReadLine(end);
      if (!text) {
        // No line means either time used up or a line that is down; Broken tells them apart, and
        // otherwise the loop condition decides.
        if (auto broken = Broken()) return broken;
        continue;
      }
      if (!text->empty()) Detail("Hub: " + DisplayLine(*text));
      if (*text == kHubGaveUpNotice) return NodeOutcome::kHubGaveUp;
      if (*text == "BUSY") return NodeOutcome::kHubBusy;
      if (*text == kSignOnLastLine) {
        *signed_on = true;
        Step("Hub sign-on received");
        return std::nullopt;
      }
    }
    if (auto broken = Broken()) return broken;
    // A missing sign-on is not a failure: signed_on stays false and the call goes on.
    if (wait_ms > 0) Step("No sign-on from the hub; sending ENQ anyway");
    return std::nullopt;
  }

  std::optional<NodeOutcome> EnqUntilOk(const NodeExchangeSettings& settings, int64_t* ok_ms) {
    const int64_t start = line_.NowMs();
    const int64_t end = start + settings.enq_limit_ms;
    int64_t next_enq = start;
    Step("Sending ENQ");
    while (line_.NowMs() < end) {
      if (line_.Abandoned()) return NodeOutcome::kAbandoned;
      // ENQ is held back once the carrier is gone, but lines already received are still read until
      // ReadLine has none left.
      if (line_.NowMs() >= next_enq && line_.Connected()) {
        Word("ENQ");
        // Advances from the planned time, not from now, so delays do not add up: with 1000 ms the
        // plan is 0, 1000, 2000. The minimum of 1 keeps the plan moving for a period of zero or
        // less.
        next_enq += std::max(1, settings.enq_period_ms);
      }
      const std::optional<std::string> text = line_.ReadLine(std::min(end, next_enq));
      if (!text) {
        if (auto broken = Broken()) return broken;
        continue;
      }
      // Only an exact "OK" counts; late sign-on lines are read and dropped here.
      if (*text == "OK") {
        *ok_ms = line_.NowMs();
        Step("OK received.  Sending identification packet");
        return std::nullopt;
      }
      if (*text == kHubGaveUpNotice) return NodeOutcome::kHubGaveUp;
    }
    if (auto broken = Broken()) return broken;
    return NodeOutcome::kNoOk;
  }

  // The node's SendPacket.
  std::optional<NodeOutcome> SendIdentPacket(const std::string& packet) {
    const int64_t end = line_.NowMs() + kPacketLimitMs;
    bool first = true;
    int last_mark = -1;
    while (line_.NowMs() <= end) {
      if (auto broken = Broken()) return broken;
      if (first || FreshMark(kPacketPeriodS, &last_mark)) {
        // The immediate first send uses up its second. Without this, a start at second 12 would
        // send again at once, since 12 is itself a mark; a start at 13 sends next at 15.
        if (first) last_mark = line_.SecondNow();
        first = false;
        Detail("Sending Packet");
        Word(packet);
        Detail(DisplayLine(packet));
      }
      // The loop still runs when NowMs() equals end, so a deadline of end would make ReadLine
      // return at once and spin for that millisecond.
      const std::optional<std::string> text = NextLine(end + 1);
      if (text && *text == "ACK") {
        Detail("ACK Received");
        Detail("Sending EOT");
        // No reply to EOT is awaited, so it is repeated in case one is lost.
        for (int i = 0; i < 3; ++i) Word("EOT");
        Step("Packet ACK'ed by the hub");
        return std::nullopt;
      }
    }
    if (auto broken = Broken()) return broken;
    return NodeOutcome::kNotAcked;
  }

  // The node's ReceivePacket: the answer, or empty.
  std::string ReceiveAnswerPacket(int64_t* acked_ms) {
    const int64_t end = line_.NowMs() + kPacketLimitMs;
    std::string packet;
    bool got = false;
    int last_mark = -1;  // NAK and ACK share the marks
    while (line_.NowMs() <= end) {
      // Leaves the loop but keeps a packet that already checked: a line lost while waiting for EOT
      // still gives an answer.
      if (Broken()) break;
      // A bad packet is not refused at once; the NAK waits for the next free mark.
      if (!got && FreshMark(kReplyPeriodS, &last_mark)) {
        Detail("Sending NAK");
        Word("NAK");
      }
      bool eot = false;
      if (std::optional<std::string> text = NextLine(end + 1)) {
        // Once a packet has checked, later lines are only compared with "EOT", so a repeated copy
        // does not replace the first.
        if (got) {
          eot = *text == "EOT";
          if (eot) Detail("EOT Received");
        } else {
          switch (TestPacket(*text)) {
            case PacketFault::kNone:
              Detail("Packet CRC Ok");
              got = true;
              packet = std::move(*text);
              break;
            case PacketFault::kWrongSize:
              Detail("Packet not correct size! (" + std::to_string(text->size()) + " characters)");
              break;
            case PacketFault::kWrongCheck:
              Detail("Packet CRC ERROR!");
              break;
          }
        }
      }
      // Because the marks are shared, a packet arriving in the second a NAK was sent, say 10, is
      // acknowledged at 15. An ACK due in the pass that read the EOT still goes out before the
      // loop ends.
      if (got && FreshMark(kReplyPeriodS, &last_mark)) {
        // Stamps the first ACK only; zero means none has been sent.
        if (*acked_ms == 0) *acked_ms = line_.NowMs();
        Detail("Sending ACK");
        Word("ACK");
      }
      if (eot) break;
    }
    return packet;
  }

 private:
  NodeTransport& line_;
  const NodeExchangeReport& report_;
};

}  // namespace

NodeExchangeResult RunNodeExchange(NodeTransport& line, const NodeIdent& ident,
                                   const NodeExchangeSettings& settings,
                                   const NodeExchangeReport& report) {
  Exchange exchange(line, report);
  NodeExchangeResult result;
  // Captures result by reference, so a failed call still reports signed_on and the stamps it
  // reached.
  auto failed = [&](NodeOutcome outcome) {
    result.outcome = outcome;
    return result;
  };
  if (auto end = exchange.AwaitSignOn(settings.signon_wait_ms, &result.signed_on)) {
    return failed(*end);
  }
  if (auto end = exchange.EnqUntilOk(settings, &result.ok_ms)) return failed(*end);
  if (auto end = exchange.SendIdentPacket(BuildPacket(ident))) return failed(*end);
  result.packet_acked_ms = line.NowMs();
  const std::string answer = exchange.ReceiveAnswerPacket(&result.answer_acked_ms);
  if (answer.empty()) {
    // An empty answer has three causes; the operator's request is tested before the state of the
    // line.
    if (line.Abandoned()) return failed(NodeOutcome::kAbandoned);
    return failed(line.Connected() ? NodeOutcome::kNoAnswer : NodeOutcome::kLineDropped);
  }
  result.answer = DecodeNodeIdent(answer);
  // Means only that a valid packet came; the return code inside may still be a refusal.
  result.outcome = NodeOutcome::kAnswered;
  return result;
}

std::string_view NodeOutcomeText(NodeOutcome outcome) {
  switch (outcome) {
    case NodeOutcome::kAnswered:
      return "the hub answered";
    case NodeOutcome::kHubBusy:
      return "the hub's line is busy";
    case NodeOutcome::kHubGaveUp:
      return "the hub gave up waiting for ENQ";
    case NodeOutcome::kNoOk:
      return "no OK to ENQ";
    case NodeOutcome::kNotAcked:
      return "the identification packet was not acknowledged";
    case NodeOutcome::kNoAnswer:
      return "no valid answer packet";
    case NodeOutcome::kLineDropped:
      return "the line dropped";
    case NodeOutcome::kAbandoned:
      return "the call was abandoned";
  }
  // Reached only by a value outside the enum. With no default case, compiler switch warnings can
  // point out an outcome added without a text.
  return "unknown";
}

std::string_view ReturnCodeMeaning(char code) {
  switch (code) {
    case '0':
      return "accepted";
    case '1':
      return "node id or password wrong";
    case '2':
      return "connect speed below the hub's minimum";
    case '3':
      return "external function locked";
    default:
      return "unknown";
  }
}

SerialNodeTransport::SerialNodeTransport(SerialPort& port)
    : port_(port), last_millis_(MillisNow()) {}

void SerialNodeTransport::Send(std::string_view bytes) { port_.SendString(bytes); }

bool SerialNodeTransport::Connected() { return port_.CarrierDetect(); }

// Adds the time since the previous call to a 64-bit count, which starts at 0 and does not fall
// back at midnight. It must be called at least once a day, or a whole day is lost.
int64_t SerialNodeTransport::NowMs() {
  now_ms_ += ElapsedMillis(last_millis_);
  last_millis_ = MillisNow();
  return now_ms_;
}

int SerialNodeTransport::SecondNow() { return SecondsNow(); }

int64_t SerialNodeTransport::NextSecondMs() {
  const int64_t now = NowMs();
  // NowMs has just refreshed last_millis_: at 250 ms into a second the result is now + 750, and
  // exactly on a second it is now + 1000.
  return now + (1000 - static_cast<int64_t>(last_millis_ % 1000));
}

std::optional<std::string> SerialNodeTransport::ReadLine(int64_t deadline_ms) {
  for (;;) {
    if (std::optional<Key> key = TakeKey()) {
      if (key->extended() && key->scan == keys::kF1) {
        Show("F1 pressed.  Ending the call.");
        // Never cleared, so every later ReadLine returns nothing at once. Other keys are taken and
        // dropped.
        abandoned_ = true;
      }
    }
    if (abandoned_) return std::nullopt;
    bool got = false;
    while (!port_.ReceiveEmpty()) {
      got = true;
      const uint8_t c = port_.ReadByte();
      if (c == 13) {
        // Bytes after the CR stay in the ring for the next call. partial_ outlives a time-out:
        // "AC" before one deadline and "K" CR after it still give "ACK".
        std::string line = std::move(partial_);
        partial_.clear();
        return line;
      }
      if (c != 0 && c != 10 && partial_.size() < kMaxLine) partial_ += static_cast<char>(c);
    }
    // The carrier first, then the ring: the bytes that came before the
    // carrier went (a busy text) are in the ring by the time its loss shows,
    // and are read before the loss is reported.
    const bool carrier = port_.CarrierDetect();
    // More bytes came in during the checks; take them before judging the carrier or the deadline,
    // so a complete line is returned even when the deadline has passed.
    if (!port_.ReceiveEmpty()) continue;
    if (!carrier || NowMs() >= deadline_ms) return std::nullopt;
    if (!got) GiveAway();
  }
}

}  // namespace qp
