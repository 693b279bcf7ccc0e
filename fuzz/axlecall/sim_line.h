// COM1 on the simulated UART for the line fuzz targets: the fake clock's
// platform, a scripted modem that delivers the input's bytes in timed chunks,
// and the driver opened on it with the carrier up.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "axlecall/serial_port.h"
#include "platform/platform.h"
#include "platform/serial/scripted_device.h"
#include "platform/serial/simulated_port_io.h"
#include "support/test_platform.h"

namespace qp::fuzz {

class SimLine {
 public:
  explicit SimLine(std::vector<std::string> env = {}) : tp_({}, std::move(env)), io_(tp_.clock()) {
    io_.Attach(1, &modem_);
    if (port_.Open(1) != kOpenOk) abort();
    port_.RaiseDtr();
    modem_.set_carrier(true);
    io_.Settle();
  }
  ~SimLine() { port_.Close(); }
  SimLine(const SimLine&) = delete;
  SimLine& operator=(const SimLine&) = delete;

  // The rest of the input as chunks arriving at rising times (0-2.5 s apart),
  // with the carrier dropping after the last one when `drop` is set.
  void Schedule(FuzzedDataProvider& in, bool drop) {
    int64_t at = 0;
    while (in.remaining_bytes() > 0) {
      at += in.ConsumeIntegralInRange<int64_t>(0, 2500);
      modem_.ReceiveAt(at, in.ConsumeRandomLengthString(600));
    }
    if (drop) modem_.CarrierAt(at + 100, false);
  }

  TestPlatform tp_;
  serial::SimulatedPortIo io_;
  serial::ScriptedDevice modem_;
  SerialPort port_{io_};
};

}  // namespace qp::fuzz
