// COM1 of a TestPlatform with the serial driver on it, for tests and fuzz
// targets of the hub's line code: the platform's simulated UART with its
// scripted modem behind it (io_, modem_), and the driver (port_).
#pragma once

#include <string>
#include <vector>

#include "comms/serial_port.h"
#include "support/test_platform.h"

namespace qp::testing {

class SimLine {
 public:
  explicit SimLine(std::vector<std::string> params = {}, std::vector<std::string> env = {})
      : tp_(std::move(params), std::move(env)) {}
  SimLine(const SimLine&) = delete;
  SimLine& operator=(const SimLine&) = delete;

  // Opens COM1 with DTR up and the carrier on. False when the driver could
  // not open the port.
  [[nodiscard]] bool OpenPort() {
    if (port_.Open(1) != kOpenOk) return false;
    port_.RaiseDtr();
    modem_.set_carrier(true);
    io_.Settle();
    return true;
  }
  // Sets the time of day (the script's times stay in elapsed milliseconds).
  void SetTime(int hour, int minute, int second, int hundredths = 0) {
    LocalTime t;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    t.hundredths = hundredths;
    tp_.clock().Set(t);
  }
  int64_t Now() { return tp_.clock().elapsed_ms(); }
  std::string Screen() {
    tp_.screen().Flush();
    return tp_.output();
  }
  // The platform; its ports are io_.
  Platform& platform() { return tp_.platform(); }
  // Number of times `word` occurs in `text`.
  static int Count(const std::string& text, const std::string& word) {
    int n = 0;
    for (size_t pos = text.find(word); pos != std::string::npos; pos = text.find(word, pos + 1)) {
      ++n;
    }
    return n;
  }

  TestPlatform tp_;  // current while alive
  serial::SimulatedPortIo& io_ = tp_.ports();
  serial::ScriptedDevice& modem_ = tp_.modem();
  SerialPort port_{io_};
};

}  // namespace qp::testing
