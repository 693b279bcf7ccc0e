// The services a program runs on, bundled: host services in main(), fakes in
// tests. The common services and programs reach them through
// CurrentPlatform().
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/keyboard.h"
#include "platform/screen.h"

namespace qp {

struct Platform {
  Clock* clock = nullptr;
  Screen* screen = nullptr;
  Keyboard* keyboard = nullptr;
  Environment env;
  ProgramArgs args;
};

// The platform of the running program. REQUIRES: SetCurrentPlatform was called.
Platform& CurrentPlatform();
// *p must remain live while it is current.
void SetCurrentPlatform(Platform* p);
// The current platform, or nullptr when none is set.
Platform* CurrentPlatformIfAny();
// An environment variable of the current platform, or of the host process
// when no platform is current.
std::optional<std::string> CurrentEnv(std::string_view name);

// Builds the host platform (host clock, screen on stdout, host keyboard,
// environ, argv), first opening /dev/null onto any closed standard
// descriptor (EnsureStandardDescriptors), makes it current, installs the fault signal handlers and
// loads QP_FAULT. Lives for the rest of the process.
Platform& MakeHostPlatform(int argc, char** argv);

// A platform for tests: fake clock, a screen whose plain output is kept in
// output(), scripted keys, the given parameters and environment entries
// ("NAME=value"). Owns its parts; is current while alive.
class TestPlatform final {
 public:
  explicit TestPlatform(std::vector<std::string> params = {}, std::vector<std::string> env = {});
  ~TestPlatform();
  TestPlatform(const TestPlatform&) = delete;
  TestPlatform& operator=(const TestPlatform&) = delete;

  Platform& platform() { return platform_; }
  FakeClock& clock() { return clock_; }
  Screen& screen() { return screen_; }
  ScriptedKeyboard& keyboard() { return keyboard_; }
  // Everything the plain renderer wrote so far.
  const std::string& output() const { return output_; }

 private:
  std::string output_;
  FakeClock clock_;
  Screen screen_;
  ScriptedKeyboard keyboard_;
  Platform platform_;
  Platform* previous_ = nullptr;
};

}  // namespace qp
