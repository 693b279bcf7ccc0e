/*
 * Passes lines and key reads to the current platform; TakeKey tests for a key first, so ReadKey is
 * called only when one waits.
 */
#include "common/console.h"

#include "platform/platform.h"

namespace qp {

void Show(std::string_view text) {
  Screen& screen = *CurrentPlatform().screen;
  screen.WriteLine(text);
  screen.Flush();
}

bool KeyWaiting() { return CurrentPlatform().keyboard->KeyPressed(); }

std::optional<Key> TakeKey() {
  Keyboard& keyboard = *CurrentPlatform().keyboard;
  if (!keyboard.KeyPressed()) return std::nullopt;
  return keyboard.ReadKey();
}

}  // namespace qp
