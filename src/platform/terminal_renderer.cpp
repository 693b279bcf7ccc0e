#include "platform/keyboard.h"
#include "platform/screen.h"

namespace qp {

std::unique_ptr<ScreenRenderer> MakeTerminalRenderer(int fd) { return MakePlainRenderer(fd); }

void EmergencyRestoreTerminal() { RestoreTerminalModes(); }

}  // namespace qp
