// The fake clock's side of SimulatedPortIo, apart so that users without a
// clock do not link the platform's clock.
#include "platform/clock.h"
#include "platform/serial/simulated_port_io.h"

namespace qp::serial {

SimulatedPortIo::SimulatedPortIo(FakeClock& clock) {
  std::shared_ptr<bool> alive = alive_;
  clock.AddAdvanceHook([this, alive](int64_t elapsed_ms) {
    if (*alive) AdvanceTo(elapsed_ms);
  });
  clock.AddEventSource(
      [this, alive]() -> std::optional<int64_t> { return *alive ? NextEventMs() : std::nullopt; });
  AdvanceTo(clock.elapsed_ms());
}

}  // namespace qp::serial
