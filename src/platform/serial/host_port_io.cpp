#include "platform/serial/port_io.h"

namespace qp::serial {

namespace {
// No UART answers on any port (every register reads FF).
class AbsentPortIo final : public PortIo {
 public:
  uint8_t In(uint16_t port) override { return 0xFF; }
  void Out(uint16_t port, uint8_t value) override {}
  InterruptHandler GetVector(uint8_t vector) override { return {}; }
  void SetVector(uint8_t vector, InterruptHandler handler) override {}
  void DisableInterrupts() override {}
  void EnableInterrupts() override {}
};
}  // namespace

PortIo& HostPortIo() {
  static AbsentPortIo io;
  return io;
}

}  // namespace qp::serial
