// The installation form: one pass over every question, in the input window,
// each field starting from the setting's current value, so a second pass
// shows the answers of the first.
#pragma once

#include <cstdint>
#include <functional>

#include "install/install_settings.h"
#include "platform/keyboard.h"
#include "platform/screen.h"

namespace qp {

struct FormServices {
  // The UART type of COMn (0, 2, 3, or FF hex when no UART answers).
  std::function<uint8_t(int com_port)> detect_uart;
};

// On `screen` and `keyboard`, the program's.
void InstallForm(Screen& screen, Keyboard& keyboard, InstallSettings* settings,
                 const FormServices& services);

}  // namespace qp
