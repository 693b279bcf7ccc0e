// CONFINFO, CNAMES.@@@ and text conference lists of arbitrary bytes: counted
// and looked up in rising order, then out of order and past the end, in a
// program run (an unreadable list halts with 255).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>

#include "fuzz_support.h"
#include "platform/platform.h"
#include "platform/runtime.h"
#include "support/test_platform.h"
#include "msgbase/conference_table.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qp::fuzz::EnterWorkDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const auto kind = static_cast<qp::ConferenceKind>(in.ConsumeIntegralInRange(0, 2));
  const int32_t probe = in.ConsumeIntegral<int32_t>();
  qp::fuzz::WriteFile("CONF.LST", in.ConsumeRemainingBytesAsString());
  qp::TestPlatform tp;
  qp::RunProgram([&] {
    qp::ConferenceTable table;
    table.Init("CONF.LST", kind);
    const int32_t last = table.LastConference();
    if (last < 0) abort();
    for (int32_t k = 0; k <= std::min(last, 400); ++k) {
      if (table.Name(k).size() > 255 || table.Path(k).size() > 255) abort();
    }
    for (int32_t k : {probe, last, last + 1, last / 2, table.MaxAreas(), 1}) {
      (void)table.Name(k);
      (void)table.Path(k);
    }
    return 0;
  });
  return 0;
}
