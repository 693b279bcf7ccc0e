// The packet link's line reader on arbitrary line bytes in timed chunks:
// lines hold at most 255 characters and no NUL, CR or LF, and the reader ends
// within its limit when no CR comes or the carrier goes.
#include <cstdlib>

#include "comms/packet_link.h"
#include "common/clock_fns.h"
#include "sim_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool drop = in.ConsumeBool();
  const int limit_s = in.ConsumeIntegralInRange(0, 3) * 10;
  qp::testing::SimLine line;
  qp::fuzz::OpenOrAbort(line);
  qp::fuzz::Schedule(line, in, drop || limit_s == 0);
  for (int i = 0; i < 1000; ++i) {
    const int64_t start = line.tp_.clock().elapsed_ms();
    const std::string text = qp::ReadLine(line.port_, limit_s);
    if (text.size() > 255 || text.find_first_of(std::string("\0\r\n", 3)) != std::string::npos) {
      abort();
    }
    const int64_t took = line.tp_.clock().elapsed_ms() - start;
    if (limit_s != 0 && took > (limit_s + 2) * 1000) abort();
    if (text.empty() && (took > 0 || !line.port_.CarrierDetect())) {
      if (!line.port_.CarrierDetect() || limit_s != 0) break;
    }
  }
  return 0;
}
