// The services a program runs on, bundled: a program's main.cpp builds the
// host platform and hands it to the program body (int XMain(Platform&)); tests
// hand it a TestPlatform (tests/support). The common services reach the
// platform of the running program through CurrentPlatform().
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/keyboard.h"
#include "platform/screen.h"

namespace qp {

namespace serial {
class PortIo;
}

// Starts `program` (a host path) with `args` as its parameters and waits for
// it: its exit code, or -1 when it could not be started.
using ProcessStarter =
    std::function<int(const std::string& program, const std::vector<std::string>& args)>;

struct Platform {
  Clock* clock = nullptr;
  Screen* screen = nullptr;
  Keyboard* keyboard = nullptr;
  Environment env;
  ProgramArgs args;
  // The UART and interrupt controller registers of COM1..COM4. nullptr: the
  // program has no serial ports.
  serial::PortIo* ports = nullptr;
  ProcessStarter start_process;
  // Run by the clock at the start of every wait, on the program's thread.
  std::function<void()> idle_hook;
  // The host's physical memory in bytes (0: unknown); caches size themselves
  // from it.
  int64_t memory_bytes = 0;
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
// descriptor (EnsureStandardDescriptors), makes it current, installs the fault
// signal handlers and loads QP_FAULT. Lives for the rest of the process.
// Serial ports and the process starter are left for main() to fill in, so
// that the platform layer does not depend on the serial layer.
Platform& MakeHostPlatform(int argc, char** argv);

}  // namespace qp
