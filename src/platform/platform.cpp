#include "platform/platform.h"

#include "platform/diagnostics.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/dosfs.h"
#include "platform/fault_injection.h"
#include "platform/runtime.h"
#include "platform/standard_descriptors.h"

namespace qp {
namespace {

Platform* g_current = nullptr;

}  // namespace

Platform& CurrentPlatform() { return *g_current; }

void SetCurrentPlatform(Platform* p) {
  g_current = p;
  // The file services resolve DOS drives against the running program's
  // environment.
  if (p != nullptr) {
    dosfs::SetDrives(dosfs::DriveMap::FromEnvironment(p->env));
  } else {
    dosfs::SetDrives(std::nullopt);
  }
}

Platform* CurrentPlatformIfAny() { return g_current; }

std::optional<std::string> CurrentEnv(std::string_view name) {
  if (g_current != nullptr) return g_current->env.Get(name);
  std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Platform& MakeHostPlatform(int argc, char** argv) {
  EnsureStandardDescriptors();
  static Platform* platform = new Platform;
  // Writes to a closed pipe fail with EPIPE (and end the program with 101)
  // instead of killing it silently.
  signal(SIGPIPE, SIG_IGN);
  // Before the environment is taken: the crash point is this process's own,
  // not one for the programs it starts.
  dosfs::faults::LoadFromEnvironment();
  platform->env = Environment::FromHost();
  // The terminal settings (TERM, NO_COLOR) come from the program's environment.
  static Screen* screen = new Screen(MakeHostRenderer(STDOUT_FILENO, platform->env));
  platform->args = ProgramArgs::FromHost(argc, argv);
  platform->clock = &HostClock();
  platform->screen = screen;
  platform->keyboard = &HostKeyboard();
  platform->memory_bytes = PhysicalMemoryBytes();
  platform->clock->SetIdleHook([] {
    if (platform->idle_hook) platform->idle_hook();
  });
  SetCurrentPlatform(platform);
  SetEmergencyRestore(EmergencyRestoreTerminal);
  InstallSignalHandlers();
  // Installed first, so it runs last: after every report reached the screen.
  AddTerminationHandler([](ExitState& state) {
    screen->Finish();
    RestoreTerminalModes();
    diagnostics::ScreenGivenBack(state.exit_code);
  });
  return *platform;
}

}  // namespace qp
