// A platform for tests: fake clock, a screen whose plain output is kept,
// scripted keys, a simulated COM1 with a scripted modem behind it, and a
// process starter that records what it was asked to start. Owns its parts; is
// the current platform while alive.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/serial/scripted_device.h"
#include "platform/serial/simulated_port_io.h"

namespace qp {

class TestPlatform final {
 public:
  struct Started {
    std::string program;
    std::vector<std::string> args;
    bool operator==(const Started&) const = default;
  };

  // The given parameters and environment entries ("NAME=value").
  explicit TestPlatform(std::vector<std::string> params = {}, std::vector<std::string> env = {});
  ~TestPlatform();
  TestPlatform(const TestPlatform&) = delete;
  TestPlatform& operator=(const TestPlatform&) = delete;

  Platform& platform() { return platform_; }
  FakeClock& clock() { return clock_; }
  Screen& screen() { return screen_; }
  ScriptedKeyboard& keyboard() { return keyboard_; }
  // The ports behind platform().ports; COM1 has modem() behind it, the other
  // ports answer as if no UART were there.
  serial::SimulatedPortIo& ports() { return ports_; }
  serial::ScriptedDevice& modem() { return modem_; }
  // Everything the plain renderer wrote so far.
  const std::string& output() const { return output_; }
  // What the program asked start_process to start, in order.
  const std::vector<Started>& started() const { return started_; }
  // The exit code start_process reports (0 unless set).
  void set_start_result(int exit_code) { start_result_ = exit_code; }

 private:
  std::string output_;
  FakeClock clock_;
  Screen screen_;
  ScriptedKeyboard keyboard_;
  serial::ScriptedDevice modem_;
  serial::SimulatedPortIo ports_{clock_};
  std::vector<Started> started_;
  int start_result_ = 0;
  Platform platform_;
  Platform* previous_ = nullptr;
};

}  // namespace qp
