// Modem result lines from arbitrary bytes: the line reader, the CONNECT
// parser on each line, and the wait for the answer's result.
#include <cstdlib>

#include "comms/modem_control.h"
#include "sim_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool drop = in.ConsumeBool();
  const bool wait_connect = in.ConsumeBool();
  qp::testing::SimLine line;
  qp::fuzz::OpenOrAbort(line);
  qp::fuzz::Schedule(line, in, drop);
  if (wait_connect) {
    const int64_t start = line.tp_.clock().elapsed_ms();
    bool timed_out = false;
    const qp::ConnectResult r = qp::WaitConnect(line.port_, 30, &timed_out);
    if (line.tp_.clock().elapsed_ms() - start > 32'000) abort();
    if (r.text.size() > qp::kMaxLineLength) abort();
    return 0;
  }
  for (int i = 0; i < 200; ++i) {
    const qp::ModemLine l = qp::ReadModemLine(line.port_, 5);
    if (l.text.size() > qp::kMaxLineLength) abort();
    const qp::ConnectResult r = qp::ParseConnect(l.text);
    if (r.text != l.text) abort();
    if (l.timed_out) break;
  }
  return 0;
}
