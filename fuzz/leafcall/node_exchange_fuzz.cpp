// The node's half of the call against a hub that sends arbitrary bytes at
// arbitrary times on the simulated COM1: it ends within its time limits, and
// the node's password reaches the screen only when the hub itself sent it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include "comms/node_exchange.h"
#include "support/sim_line.h"

namespace {

constexpr char kPassword[] = "Pw9zQ";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool drop = in.ConsumeBool();
  const int signon_wait_ms = in.ConsumeIntegralInRange(0, 20000);
  qp::testing::SimLine line;
  if (!line.OpenPort()) std::abort();
  line.tp_.clock().set_jump_to_events(true);
  int64_t at = 0;
  std::string from_hub;  // as lines carry it: NUL and LF dropped
  while (in.remaining_bytes() > 0) {
    at += in.ConsumeIntegralInRange<int64_t>(0, 2500);
    const std::string chunk = in.ConsumeRandomLengthString(600);
    line.modem_.ReceiveAt(at, chunk);
    for (const char c : chunk) {
      if (c != '\0' && c != '\n') from_hub += c;
    }
  }
  if (drop) line.modem_.CarrierAt(at + 100, false);

  qp::NodeIdent ident;
  ident.NodeId = "NODE1";
  ident.Password = kPassword;
  ident.Protocol = "Z";
  ident.Archive = "ZIP";
  qp::NodeExchangeSettings settings;
  settings.signon_wait_ms = signon_wait_ms;
  std::string shown;
  qp::NodeExchangeReport report;
  report.step = [&](std::string_view text) { shown.append(text).push_back('\n'); };
  report.detail = report.step;
  qp::SerialNodeTransport transport(line.port_);
  const int64_t start = line.tp_.clock().elapsed_ms();
  const qp::NodeExchangeResult result = qp::RunNodeExchange(transport, ident, settings, report);
  // Sign-on wait, ENQ until OK, two packets of 30 s each, with slack.
  if (line.tp_.clock().elapsed_ms() - start > 200'000) std::abort();
  if (shown.find(kPassword) != std::string::npos && from_hub.find(kPassword) == std::string::npos) {
    std::abort();
  }
  if (result.outcome == qp::NodeOutcome::kAnswered && result.packet_acked_ms == 0) std::abort();
  return 0;
}
