// The screen model under arbitrary calls, with both renderers attached: no
// access outside the 80x25 cells, the cursor always inside the window.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/screen.h"

// Reads the input as a series of small drawing commands and carries out each on two screens, one
// rendering to a string, the other through the terminal renderer to /dev/null. After every command
// the cursor must lie within the window's edges, or the run traps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int null_fd = open("/dev/null", O_WRONLY);
  std::string plain;
  qp::Screen plain_screen(qp::MakePlainStringRenderer(&plain));
  qp::Screen terminal_screen(qp::MakeTerminalRenderer(null_fd));
  size_t i = 0;
  // Signed bytes give coordinates from -128 to 127, so negative and too large ones both occur.
  // Past the end of the input each value is 0.
  auto next = [&]() -> int { return i < size ? static_cast<int8_t>(data[i++]) : 0; };
  while (i < size) {
    // The mask gives 0 to 7 for negative values too, so each command has a case: -1 becomes 7.
    int op = next() & 7;
    int a = next(), b = next(), c = next(), d = next();
    std::string text;
    for (int n = next() & 15; n > 0 && i < size; --n) text.push_back(static_cast<char>(data[i++]));
    for (qp::Screen* s : {&plain_screen, &terminal_screen}) {
      switch (op) {
        case 0:
          s->SetWindow(a, b, c, d);
          break;
        case 1:
          s->Write(text);
          break;
        case 2:
          s->WriteAt(a, b, text, static_cast<uint8_t>(c));
          break;
        case 3:
          s->Fill(a, b, c, d, static_cast<uint8_t>(a), static_cast<uint8_t>(b));
          break;
        case 4:
          s->GotoXY(a, b);
          break;
        case 5:
          s->ClrEol();
          break;
        case 6:
          s->ClearWindow();
          break;
        case 7:
          s->ClearScreen();
          break;
      }
      if (s->cursor_row() < s->window_top() || s->cursor_row() > s->window_bottom() ||
          s->cursor_col() < s->window_left() || s->cursor_col() > s->window_right()) {
        __builtin_trap();
      }
    }
  }
  plain_screen.Finish();
  terminal_screen.Finish();
  return 0;
}
