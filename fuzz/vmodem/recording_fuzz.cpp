// qpreplay's input: a call recording parsed from arbitrary text. A parse
// either fails with a message naming a line or gives items in time order,
// and the caller's and hub's bytes escape and parse back unchanged.
#include <cstdlib>
#include <string>
#include <string_view>

#include "replay.h"
#include "comms/recording.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qp::comms::Recording recording;
  std::string error;
  if (!qp::comms::ParseRecording(text, &recording, &error)) {
    if (error.empty()) abort();
    return 0;
  }
  for (size_t i = 1; i < recording.items.size(); ++i) {
    if (recording.items[i].seconds < recording.items[i - 1].seconds) abort();
  }
  for (const qp::comms::RecordedItem& item : recording.items) {
    std::string back;
    if (!qp::comms::UnescapeBytes(qp::comms::EscapeBytes(item.bytes), &back) ||
        back != item.bytes) {
      abort();
    }
  }
  const qp::replay::ReplayPlan plan = qp::replay::PlanReplay(recording);
  (void)qp::replay::CompareHubLines(plan.hub_output, text);
  return 0;
}
