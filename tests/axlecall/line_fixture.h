// A COM1 line for tests: the fake clock's platform, a simulated UART with a
// scripted modem behind it, and the driver opened on it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "axlecall/serial_port.h"
#include "platform/platform.h"
#include "platform/serial/scripted_device.h"
#include "platform/serial/simulated_port_io.h"
#include "support/test_platform.h"

namespace qp::testing {

class SimLine {
 public:
  explicit SimLine(std::vector<std::string> params = {}, std::vector<std::string> env = {})
      : tp_(std::move(params), std::move(env)), io_(tp_.clock()) {
    io_.Attach(1, &modem_);
    tp_.platform().ports = &io_;
  }
  SimLine(const SimLine&) = delete;
  SimLine& operator=(const SimLine&) = delete;

  void OpenPort() {
    ASSERT_EQ(port_.Open(1), kOpenOk);
    port_.RaiseDtr();
    modem_.set_carrier(true);
    io_.Settle();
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
  // The platform, with this line's ports.
  Platform& platform() { return tp_.platform(); }
  std::string Screen() {
    tp_.screen().Flush();
    return tp_.output();
  }
  // Number of times `word` occurs in `text`.
  static int Count(const std::string& text, const std::string& word) {
    int n = 0;
    for (size_t pos = text.find(word); pos != std::string::npos; pos = text.find(word, pos + 1)) {
      ++n;
    }
    return n;
  }

  TestPlatform tp_;  // current while alive
  serial::SimulatedPortIo io_;
  serial::ScriptedDevice modem_;
  SerialPort port_{io_};
};

class LineTest : public ::testing::Test, public SimLine {};

}  // namespace qp::testing
