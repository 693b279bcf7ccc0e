// The PC text screen: an 80x25 cell model (CP437 character + PC attribute)
// with a text window, a cursor and teletype output, as the screen kit gave
// the programs. A renderer shows it: the terminal renderer when stdout is a
// terminal (full screen, colours from the attributes, CP437 as Unicode, no
// alternate screen), the plain renderer otherwise (screen lines as text
// lines, no escapes, BEL kept, CP437 above 127 as UTF-8).
// Rows and columns are 1-based, as on the PC. Output that cannot be written
// ends the program with run-time error 101.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/env.h"

namespace qp {

struct Cell {
  uint8_t ch = ' ';
  uint8_t attr = 0x07;
  bool operator==(const Cell&) const = default;
};

class Screen;

// Receives what the screen does. The plain renderer works from the calls
// (Teletype, DirectWrite); the terminal renderer redraws from the cell model.
class ScreenRenderer {
 public:
  virtual ~ScreenRenderer() = default;
  // Bytes written at the cursor (Write), before any translation.
  virtual void Teletype(std::string_view cp437_bytes) {}
  // Text written at a position without moving the cursor (WriteAt).
  virtual void DirectWrite(int row, int col, std::string_view cp437_text) {}
  // The screen was cleared (whole screen or window).
  virtual void Cleared() {}
  // Brings the output up to date. False when it cannot be written.
  virtual bool Flush(const Screen& screen) { return true; }
  // Called once at program end: leave the terminal usable, cursor below the
  // last line written.
  virtual void Finish(const Screen& screen) {}
  // Called often (after each screen operation): the renderer may write what
  // is complete (plain: whole lines) or defer it. False when it cannot write.
  virtual bool Sync(const Screen& screen) { return true; }
  // Another program wrote to the same output: what it shows is unknown.
  virtual void ExternalOutput() {}
  // The window (absolute rows and columns) is about to scroll up one row;
  // `screen` still shows the rows before the scroll.
  virtual void Scrolling(const Screen& screen, int top, int left, int bottom, int right) {}
};

// Plain text for pipes and files; writes to the given descriptor:
//  - Write: the bytes as they are (BEL and other control codes kept, CP437
//    above 127 as UTF-8), except that CR LF becomes LF; a lone CR stays.
//  - WriteAt: its text without leading and trailing blanks, as one line
//    ending with LF (nothing for an all-blank text); an unfinished Write line
//    is ended with LF first. The position is not shown.
//  - Fill, ClrEol and the clears write nothing; the cursor is not shown.
// Output goes out at each line end, before each wait for a key or an event
// (Clock::Idle, ReadKey), and at Finish.
std::unique_ptr<ScreenRenderer> MakePlainRenderer(int fd);
// Plain text appended to *out (tests): the same bytes, each at once (a CR
// shows before the LF that takes it back). *out must outlive the renderer.
std::unique_ptr<ScreenRenderer> MakePlainStringRenderer(std::string* out);
// The full-screen terminal renderer; with no_color, attributes show as
// plain, bold and reverse video instead of colours.
std::unique_ptr<ScreenRenderer> MakeTerminalRenderer(int fd, bool no_color = false);
// The terminal renderer while the terminal `fd` is at least 80x25, the plain
// renderer while it is smaller (at start or after a resize); too_small(rows,
// cols) is called the first time it is smaller. Back at full size the screen
// is redrawn in full.
std::unique_ptr<ScreenRenderer> MakeFittingRenderer(
    int fd, bool no_color, std::function<void(int rows, int cols)> too_small);
// Plain renderer when `fd` is not a terminal (or TERM of `env` is unset,
// empty or dumb), else the fitting renderer, which says on standard error
// when the terminal is too small. NO_COLOR (set and not empty) turns the
// colours off.
std::unique_ptr<ScreenRenderer> MakeHostRenderer(int fd, const Environment& env);
// Async-signal-safe: puts the terminal's attributes, cursor and modes back
// (for a process that dies from a signal without its termination handlers).
void EmergencyRestoreTerminal();

enum class CursorShape { kNormal, kHidden, kBlock };

class Screen final {
 public:
  static constexpr int kRows = 25;
  static constexpr int kCols = 80;

  explicit Screen(std::unique_ptr<ScreenRenderer> renderer = nullptr);
  // A screen nobody reads (fuzz targets of programs that draw thousands of
  // progress lines): no renderer, and output changes neither the cells nor
  // the cursor; every operation still ends with the Ctrl-C check.
  struct Unread {};
  explicit Screen(Unread) : unread_(true) {}
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Text window for teletype output, ClearWindow, GotoXY and ClrEol.
  void SetWindow(int top_row, int left_col, int bottom_row, int right_col);
  int window_top() const { return win_top_; }
  int window_left() const { return win_left_; }
  int window_bottom() const { return win_bottom_; }
  int window_right() const { return win_right_; }

  // Clears the whole screen and resets the window to the full screen.
  void ClearScreen();
  // Clears the window with the current attribute; cursor to its top left.
  void ClearWindow();
  // Absolute: fills columns col1..col2 of rows row1..row2.
  void Fill(int row1, int col1, int row2, int col2, uint8_t ch, uint8_t attr);
  void FillRow(int row, uint8_t ch, uint8_t attr) { Fill(row, 1, row, kCols, ch, attr); }
  // Absolute: writes text at a position with an attribute; the cursor stays.
  void WriteAt(int row, int col, std::string_view cp437_text, uint8_t attr);

  // Teletype output at the cursor with the current attribute, inside the
  // window: CR to column 1, LF to the next row, BEL beeps, BS one back; wraps
  // at the right edge and scrolls the window at the bottom.
  void Write(std::string_view cp437_text);
  void WriteLine(std::string_view cp437_text = {});  // text + CR LF
  // Window-relative cursor position.
  void GotoXY(int col, int row);
  int WhereX() const;  // window-relative column
  int WhereY() const;  // window-relative row
  // Clears from the cursor to the window's right edge.
  void ClrEol();

  uint8_t text_attr() const { return attr_; }
  void set_text_attr(uint8_t a) { attr_ = a; }
  void set_cursor_shape(CursorShape s) { cursor_shape_ = s; }
  CursorShape cursor_shape() const { return cursor_shape_; }

  // Pushes output to the renderer; an output failure is run-time error 101.
  void Flush();
  // Program end: flush and let the renderer restore the terminal.
  void Finish();

  Cell cell(int row, int col) const { return cells_[row - 1][col - 1]; }
  // Characters of a row with trailing blanks removed (tests).
  std::string RowText(int row) const;
  int cursor_row() const { return cursor_row_; }  // absolute
  int cursor_col() const { return cursor_col_; }  // absolute
  ScreenRenderer* renderer() { return renderer_.get(); }

 private:
  void ScrollWindowUp();
  void PutChar(uint8_t c);
  void AfterChange();
  void OutputFailed();

  std::array<std::array<Cell, kCols>, kRows> cells_{};
  std::array<Cell, kCols> blank_row_{};  // what ClrEol copies, in blank_row_[0].attr
  std::unique_ptr<ScreenRenderer> renderer_;
  int win_top_ = 1, win_left_ = 1, win_bottom_ = kRows, win_right_ = kCols;
  int cursor_row_ = 1, cursor_col_ = 1;
  uint8_t attr_ = 0x07;
  CursorShape cursor_shape_ = CursorShape::kNormal;
  bool finished_ = false;
  bool unread_ = false;
};

// CP437 code to Unicode scalar, and a CP437 text as UTF-8.
// Codes below 128 are ASCII (control codes stay control codes).
char32_t Cp437ToUnicode(uint8_t c);
// The glyph a screen cell shows: as Cp437ToUnicode, but the control codes as
// the PC draws them (1 = smiling face, ...; 0 = blank).
char32_t Cp437GlyphToUnicode(uint8_t c);
std::string Cp437ToUtf8(std::string_view cp437);
// Appends a Unicode scalar below 0x10000 as UTF-8.
void AppendUtf8(char32_t u, std::string* out);
// UTF-8 to CP437 (characters without a CP437 form become '?').
std::string Utf8ToCp437(std::string_view utf8);

}  // namespace qp
