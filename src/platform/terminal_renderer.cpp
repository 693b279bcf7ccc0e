// The full-screen renderer for a terminal: keeps what the terminal shows and
// sends only the cells that differ from the screen model, with ANSI/VT
// sequences (cursor positioning, 16 colours, scroll regions). No alternate
// screen: the drawing stays when the program ends, with the cursor below the
// last line written. With no_color the attributes become plain, bold and
// reverse video instead of colours.
//
// The fitting renderer in front of it watches the terminal's size: a
// terminal smaller than the 80x25 screen would lose every row past its
// bottom, so there the plain renderer takes over (each screen line as a
// line) until the terminal is large enough again, when the screen is redrawn
// in full.
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "platform/keyboard.h"
#include "platform/screen.h"

namespace qp {
namespace {

// The terminal we draw on, for the emergency restore from a signal handler.
volatile int g_terminal_fd = -1;

// PC colour numbers (blue = 1, red = 4) to ANSI ones (red = 1, blue = 4).
constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr Cell kBlank{' ', 0x07};

void AppendNumber(int n, std::string* out) {
  char digits[12];
  int len = 0;
  do {
    digits[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (len > 0) out->push_back(digits[--len]);
}

void AppendGlyph(uint8_t ch, std::string* out) { AppendUtf8(Cp437GlyphToUnicode(ch), out); }

class TerminalRenderer final : public ScreenRenderer {
 public:
  TerminalRenderer(int fd, bool no_color) : fd_(fd), no_color_(no_color) { g_terminal_fd = fd; }

  // The terminal showed something else meanwhile: the next picture starts
  // on a clean terminal and is drawn in full.
  void Restart() {
    started_ = false;
    term_row_ = 0;
    g_terminal_fd = fd_;
  }
  // Leaves the terminal as Finish does without drawing (before plain lines
  // follow on it).
  void Leave() {
    std::string out = "\x1b[0m\x1b[r";
    MoveTo(rows_, 1, &out);
    out += "\r\n";
    if (block_cursor_) out += "\x1b[0 q";
    out += "\x1b[?25h";
    block_cursor_ = cursor_hidden_ = false;
    attr_ = 0x07;
    (void)Send(out);
  }

  void Teletype(std::string_view bytes) override {
    for (char c : bytes) {
      if (c == '\a') ++bells_;
    }
  }

  bool Sync(const Screen& screen) override { return Draw(screen); }
  bool Flush(const Screen& screen) override { return Draw(screen); }

  void ExternalOutput() override { term_row_ = 0; }  // cursor and colours unknown

  void Scrolling(const Screen& screen, int top, int left, int bottom, int right) override {
    // Only a window as wide as the screen scrolls on the terminal; any other
    // is redrawn from the cells.
    if (left != 1 || right != Screen::kCols || bottom > rows_ || cols_ < Screen::kCols ||
        !started_) {
      return;
    }
    if (!Draw(screen)) return;
    std::string out;
    out += "\x1b[0m\x1b[";
    AppendNumber(top, &out);
    out += ';';
    AppendNumber(bottom, &out);
    out += 'r';
    MoveTo(bottom, 1, &out);
    out += "\n\x1b[r";  // LF at the bottom margin scrolls the region
    attr_ = 0x07;
    term_row_ = 0;
    if (!Send(out)) return;
    for (int r = top; r < bottom; ++r) shown_[r - 1] = shown_[r];
    shown_[bottom - 1].fill(kBlank);
  }

  void Finish(const Screen& screen) override {
    (void)Draw(screen);
    // The cursor goes below the last line written (or the cursor's line).
    int last = screen.cursor_row();
    for (int r = Screen::kRows; r > last; --r) {
      bool written = false;
      for (int c = 1; c <= Screen::kCols && !written; ++c) written = screen.cell(r, c) != kBlank;
      if (written) {
        last = r;
        break;
      }
    }
    std::string out = "\x1b[0m";
    if (last >= rows_) {
      MoveTo(rows_, 1, &out);
      out += "\r\n";
    } else {
      MoveTo(last + 1, 1, &out);
    }
    if (block_cursor_) out += "\x1b[0 q";
    out += "\x1b[?25h";
    (void)Send(out);
    g_terminal_fd = -1;
  }

 private:
  void QuerySize() {
    winsize ws{};
    if (ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
      rows_ = std::min<int>(ws.ws_row, Screen::kRows);
      cols_ = std::min<int>(ws.ws_col, Screen::kCols);
    }
  }

  void MoveTo(int row, int col, std::string* out) {
    *out += "\x1b[";
    AppendNumber(row, out);
    *out += ';';
    AppendNumber(col, out);
    *out += 'H';
    term_row_ = row;
    term_col_ = col;
  }

  void SetAttr(uint8_t attr, std::string* out) {
    if (attr == attr_) return;
    attr_ = attr;
    if (attr == 0x07) {
      *out += "\x1b[0m";  // the PC's plain text: the terminal's own colours
      return;
    }
    if (no_color_) {
      // A light background marks a bar or a selected field: reverse video;
      // a bright foreground: bold; anything else: plain text.
      if ((attr & 0x70) != 0) {
        *out += "\x1b[0;7m";
      } else if ((attr & 0x08) != 0) {
        *out += "\x1b[0;1m";
      } else {
        *out += "\x1b[0m";
      }
      return;
    }
    int fg = attr & 0x0F;
    int bg = (attr >> 4) & 0x07;  // the blink bit is not shown
    *out += "\x1b[0;";
    AppendNumber((fg >= 8 ? 90 : 30) + kAnsiColour[fg & 7], out);
    *out += ';';
    AppendNumber(40 + kAnsiColour[bg], out);
    *out += 'm';
  }

  bool Draw(const Screen& screen) {
    if (failed_) return false;
    std::string out;
    QuerySize();
    if (!started_) {
      // The first picture starts on a clean terminal.
      out += "\x1b[0m\x1b[H\x1b[2J";
      for (auto& row : shown_) row.fill(kBlank);
      attr_ = 0x07;
      term_row_ = term_col_ = 1;
      started_ = true;
    }
    if (term_row_ == 0) attr_ = 0xFF;  // unknown after another program's output
    for (; bells_ > 0; --bells_) out += '\a';
    for (int r = 1; r <= rows_; ++r) {
      for (int c = 1; c <= cols_; ++c) {
        Cell cell = screen.cell(r, c);
        if (cell == shown_[r - 1][c - 1]) continue;
        if (term_row_ == r && term_col_ < c && c - term_col_ <= 4) {
          // A short gap of unchanged cells: rewriting them is shorter than a
          // cursor move.
          for (int g = term_col_; g < c; ++g) {
            SetAttr(shown_[r - 1][g - 1].attr, &out);
            AppendGlyph(shown_[r - 1][g - 1].ch, &out);
          }
          term_col_ = c;
        }
        if (term_row_ != r || term_col_ != c) MoveTo(r, c, &out);
        SetAttr(cell.attr, &out);
        AppendGlyph(cell.ch, &out);
        shown_[r - 1][c - 1] = cell;
        ++term_col_;
      }
    }
    int cr = std::min(screen.cursor_row(), rows_);
    int cc = std::min(screen.cursor_col(), cols_);
    if (term_row_ != cr || term_col_ != cc) MoveTo(cr, cc, &out);
    bool hidden = screen.cursor_shape() == CursorShape::kHidden;
    bool block = screen.cursor_shape() == CursorShape::kBlock;
    if (hidden != cursor_hidden_) {
      out += hidden ? "\x1b[?25l" : "\x1b[?25h";
      cursor_hidden_ = hidden;
    }
    if (block != block_cursor_) {
      out += block ? "\x1b[2 q" : "\x1b[0 q";
      block_cursor_ = block;
    }
    return Send(out);
  }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        failed_ = true;
        return false;
      }
    }
    return true;
  }

  int fd_;
  bool no_color_;
  std::array<std::array<Cell, Screen::kCols>, Screen::kRows> shown_{};
  int rows_ = Screen::kRows;
  int cols_ = Screen::kCols;
  int term_row_ = 0;  // where the terminal's cursor is; 0 = unknown
  int term_col_ = 0;
  uint8_t attr_ = 0xFF;  // the terminal's current colours; 0xFF = unknown
  int bells_ = 0;
  bool started_ = false;
  bool cursor_hidden_ = false;
  bool block_cursor_ = false;
  bool failed_ = false;
};

class FittingRenderer final : public ScreenRenderer {
 public:
  FittingRenderer(int fd, bool no_color, std::function<void(int rows, int cols)> too_small)
      : fd_(fd),
        terminal_(fd, no_color),
        plain_(MakePlainRenderer(fd)),
        too_small_(std::move(too_small)) {
    small_ = TerminalIsSmall();
    if (small_) Noticed();
  }

  void Teletype(std::string_view bytes) override { Active().Teletype(bytes); }
  void DirectWrite(int row, int col, std::string_view text) override {
    Active().DirectWrite(row, col, text);
  }
  void Cleared() override { Active().Cleared(); }
  bool Flush(const Screen& screen) override {
    Fit(screen);
    return Active().Flush(screen);
  }
  bool Sync(const Screen& screen) override {
    Fit(screen);
    return Active().Sync(screen);
  }
  void Finish(const Screen& screen) override { Active().Finish(screen); }
  void ExternalOutput() override { Active().ExternalOutput(); }
  void Scrolling(const Screen& screen, int top, int left, int bottom, int right) override {
    Active().Scrolling(screen, top, left, bottom, right);
  }

 private:
  ScreenRenderer& Active() { return small_ ? *plain_ : static_cast<ScreenRenderer&>(terminal_); }

  bool TerminalIsSmall() {
    winsize ws{};
    if (ioctl(fd_, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return false;
    rows_ = ws.ws_row;
    cols_ = ws.ws_col;
    return rows_ < Screen::kRows || cols_ < Screen::kCols;
  }

  void Fit(const Screen& screen) {
    const bool small = TerminalIsSmall();
    if (small == small_) return;
    if (small) {
      terminal_.Leave();
      Noticed();
    } else {
      (void)plain_->Flush(screen);  // an unfinished line goes out first
      terminal_.Restart();
    }
    small_ = small;
  }

  // Said once per run, however often the terminal is resized.
  void Noticed() {
    if (noticed_) return;
    noticed_ = true;
    if (too_small_) too_small_(rows_, cols_);
  }

  int fd_;
  TerminalRenderer terminal_;
  std::unique_ptr<ScreenRenderer> plain_;
  std::function<void(int, int)> too_small_;
  bool small_ = false;
  bool noticed_ = false;
  int rows_ = Screen::kRows;
  int cols_ = Screen::kCols;
};

}  // namespace

std::unique_ptr<ScreenRenderer> MakeTerminalRenderer(int fd, bool no_color) {
  return std::make_unique<TerminalRenderer>(fd, no_color);
}

std::unique_ptr<ScreenRenderer> MakeFittingRenderer(
    int fd, bool no_color, std::function<void(int rows, int cols)> too_small) {
  return std::make_unique<FittingRenderer>(fd, no_color, std::move(too_small));
}

void EmergencyRestoreTerminal() {
  int fd = g_terminal_fd;
  if (fd >= 0) {
    static constexpr char kReset[] = "\x1b[0m\x1b[0 q\x1b[?25h\r\n";
    (void)!::write(fd, kReset, sizeof(kReset) - 1);
  }
  RestoreTerminalModes();
}

}  // namespace qp
