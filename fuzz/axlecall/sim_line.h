// The line fuzz targets' input as a caller: the rest of the input as chunks
// arriving at rising times on the simulated COM1 (support/sim_line.h).
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include "support/sim_line.h"

namespace qp::fuzz {

// A line opened with the carrier up; aborts when the driver cannot open it.
// The fake clock jumps from event to event (a caller's chunk, the carrier
// drop) instead of stepping through the handshake's minute-long waits.
inline void OpenOrAbort(testing::SimLine& line) {
  if (!line.OpenPort()) std::abort();
  line.tp_.clock().set_jump_to_events(true);
}

// Chunks 0-2.5 s apart, the carrier dropping after the last one when `drop`
// is set.
inline void Schedule(testing::SimLine& line, FuzzedDataProvider& in, bool drop) {
  int64_t at = 0;
  while (in.remaining_bytes() > 0) {
    at += in.ConsumeIntegralInRange<int64_t>(0, 2500);
    line.modem_.ReceiveAt(at, in.ConsumeRandomLengthString(600));
  }
  if (drop) line.modem_.CarrierAt(at + 100, false);
}

}  // namespace qp::fuzz
