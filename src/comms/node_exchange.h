// The node's half of a hub call once the line is up, written once for every
// node-side caller (LeafCall on the serial driver, qpnode over TCP): the
// hub's sign-on, ENQ until "OK", the identification packet sent until "ACK"
// (then "EOT" three times), the hub's answer packet received ("NAK" until a
// packet checks, "ACK" until "EOT"). The same repeat rules as the hub's link:
// the packet at 3-second marks, NAK and ACK at 5-second marks, at most one
// transmission per mark, 30 seconds for each packet.
//
// The exchange, step by step (and what moves it on):
//   sign-on   lines read until the sign-on's last line -> enq; the settings'
//             wait used up -> enq anyway (a call a front end answered);
//             the hub's disconnect notice -> kHubGaveUp; "BUSY" (the hub's
//             modem found no line free and says so over the call) -> kHubBusy
//   enq       ENQ at once and every enq_period_ms until "OK" -> packet;
//             enq_limit_ms used up -> kNoOk; the disconnect notice -> kHubGaveUp
//   packet    SendIdentPacket: "ACK" -> answer; 30 s -> kNotAcked
//   answer    ReceiveAnswerPacket: a packet that checks, then "EOT" (or the
//             30 s used up with the packet in hand) -> kAnswered; none -> kNoAnswer
// In every step the line going down ends it with kLineDropped, the operator
// (Abandoned) with kAbandoned.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "comms/packet_format.h"
#include "comms/serial_port.h"

namespace qp {

// The last line of the hub's sign-on text, and the notice of a hub that
// waited for ENQ in vain.
inline constexpr std::string_view kSignOnLastLine = "Mail Processing Enabled.  No Humans ALLOWED!";
inline constexpr std::string_view kHubGaveUpNotice =
    "Mail processing enabled.  Disconnect pending.";

// What the exchange needs of the line. One implementation per carrier: the
// serial driver (SerialNodeTransport below) and qpnode's TCP connection.
class NodeTransport {
 public:
  virtual ~NodeTransport() = default;
  // Queues the bytes for the hub.
  virtual void Send(std::string_view bytes) = 0;
  // The next line from the hub, up to CR (NUL and LF dropped, at most 255
  // characters kept), waiting until NowMs() reaches deadline_ms. Nothing when
  // no complete line came in time or the line is down; a partial line is
  // kept for the next call.
  virtual std::optional<std::string> ReadLine(int64_t deadline_ms) = 0;
  // Carrier: the call is up.
  virtual bool Connected() = 0;
  // Milliseconds on a clock that does not go back (limits and stamps).
  virtual int64_t NowMs() = 0;
  // The second of the time of day, 0..59 (marks), and the NowMs() at which
  // it next changes.
  virtual int SecondNow() = 0;
  virtual int64_t NextSecondMs() = 0;
  // True once the operator asked to end the call (F1).
  virtual bool Abandoned() { return false; }
};

struct NodeExchangeSettings {
  int signon_wait_ms = 20000;  // 0: ENQ at once
  int enq_limit_ms = 60000;    // the hub gives up after 55 s
  int enq_period_ms = 1000;
};

enum class NodeOutcome {
  kAnswered,     // the hub's answer packet arrived (its ReturnCode tells the rest)
  kHubBusy,      // the hub's modem answered BUSY over the call
  kHubGaveUp,    // the hub sent its disconnect notice
  kNoOk,         // no "OK" to ENQ
  kNotAcked,     // the identification packet was not acknowledged
  kNoAnswer,     // no valid answer packet
  kLineDropped,  // carrier lost
  kAbandoned,    // the operator ended the call
};

struct NodeExchangeResult {
  NodeOutcome outcome = NodeOutcome::kLineDropped;
  bool signed_on = false;  // the sign-on text was seen
  NodeIdent answer;        // kAnswered: the hub's answer
  // NowMs() stamps: "OK" received, the packet acknowledged, the first ACK
  // of the answer sent (0 when not reached).
  int64_t ok_ms = 0;
  int64_t packet_acked_ms = 0;
  int64_t answer_acked_ms = 0;
};

// Where the exchange reports: `step` for what a sysop wants on record (the
// sign-on, OK, the acknowledgements), `detail` for the link's chatter
// (each packet sent, NAK, ACK, checks). Either may be empty. Neither ever
// receives the password: packets are shown through DisplayLine.
struct NodeExchangeReport {
  std::function<void(std::string_view)> step;
  std::function<void(std::string_view)> detail;
};

// Runs the node's half of the call with `ident` as the identification.
// REQUIRES: the line is connected.
NodeExchangeResult RunNodeExchange(NodeTransport& line, const NodeIdent& ident,
                                   const NodeExchangeSettings& settings,
                                   const NodeExchangeReport& report);

// What an outcome means, in a sysop's words ("no OK to ENQ").
std::string_view NodeOutcomeText(NodeOutcome outcome);
// What the hub's return code means ("node id or password wrong").
std::string_view ReturnCodeMeaning(char code);

// The exchange over the serial driver on the platform clock; F1 on the
// local keyboard abandons the call.
// REQUIRES: *port outlives the transport.
class SerialNodeTransport final : public NodeTransport {
 public:
  explicit SerialNodeTransport(SerialPort& port);
  void Send(std::string_view bytes) override;
  std::optional<std::string> ReadLine(int64_t deadline_ms) override;
  bool Connected() override;
  int64_t NowMs() override;
  int SecondNow() override;
  int64_t NextSecondMs() override;
  bool Abandoned() override { return abandoned_; }

 private:
  SerialPort& port_;
  std::string partial_;
  uint32_t last_millis_ = 0;
  int64_t now_ms_ = 0;
  bool abandoned_ = false;
};

}  // namespace qp
