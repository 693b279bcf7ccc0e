#include "platform/screen.h"

#include "platform/diagnostics.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/runtime.h"

namespace qp {
namespace {

// The codes teletype output acts on instead of showing them (see PutChar).
constexpr bool IsTeletypeControl(uint8_t c) { return c == '\r' || c == '\n' || c == 7 || c == 8; }

// Unicode for CP437 128..255.
constexpr char16_t kHighHalf[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// The glyphs the PC shows for the control codes 1..31 (0 shows as a blank).
constexpr char16_t kLowGlyphs[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9,
    0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7,
    0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};

}  // namespace

void AppendUtf8(char32_t u, std::string* out) {
  if (u < 0x80) {
    out->push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (u >> 6)));
    out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (u >> 12)));
    out->push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
}

namespace {

// Writes all bytes to fd, waiting while it is full. False on an error.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 1000);
      continue;
    }
    return false;
  }
  return true;
}

// Plain text renderer. Rules:
//  - Teletype bytes go out as they are, CP437 above 127 as UTF-8; CR LF
//    becomes LF, a lone CR stays (progress lines overwrite on a terminal).
//  - A direct write is one line: its text without leading and trailing
//    blanks, then LF (an all-blank text writes nothing). An unfinished
//    teletype line is ended with LF first.
//  - Fills and clears write nothing.
// Output is kept until a line ends (Sync) or a Flush.
class PlainRenderer final : public ScreenRenderer {
 public:
  PlainRenderer(int fd, std::string* sink) : fd_(fd), sink_(sink) {}

  void Teletype(std::string_view bytes) override {
    for (char c : bytes) {
      if (c == '\r') {
        KeepPendingCr();
        pending_cr_ = true;
        if (sink_ != nullptr) Emit('\r');  // shown at once; an LF takes it back
      } else if (c == '\n') {
        DropPendingCr();
        Emit('\n');
      } else {
        KeepPendingCr();
        Emit(c);
      }
    }
  }

  void DirectWrite(int row, int col, std::string_view text) override {
    size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return;
    size_t last = text.find_last_not_of(' ');
    DropPendingCr();
    if (line_open_) Emit('\n');
    for (char c : text.substr(first, last - first + 1)) Emit(c);
    Emit('\n');
  }

  bool Sync(const Screen&) override {
    if (sink_ != nullptr) return WriteOut();
    // Only whole lines go out (a long unfinished line once it passes 4 KB).
    size_t end = std::min(line_end_, out_.size());
    if (out_.size() >= 4096) end = out_.size();
    if (end == 0) return true;
    bool ok = WriteAll(fd_, std::string_view(out_).substr(0, end));
    out_.erase(0, end);
    line_end_ = 0;
    if (!ok) out_.clear();
    return ok;
  }

  bool Flush(const Screen&) override { return WriteOut(); }

  void Finish(const Screen& screen) override {
    KeepPendingCr();
    (void)WriteOut();
  }

 private:
  // A CR stays unless an LF follows it (CR LF is written as LF). To a
  // descriptor it goes out with the next character; into a string it is
  // there at once and an LF removes it again.
  void KeepPendingCr() {
    if (!pending_cr_) return;
    pending_cr_ = false;
    if (sink_ == nullptr) Emit('\r');
  }
  void DropPendingCr() {
    if (!pending_cr_) return;
    pending_cr_ = false;
    if (sink_ == nullptr) return;
    if (!out_.empty() && out_.back() == '\r') {
      out_.pop_back();
    } else if (!sink_->empty() && sink_->back() == '\r') {
      sink_->pop_back();
    }
  }

  bool WriteOut() {
    if (out_.empty()) return true;
    if (sink_ != nullptr) {
      sink_->append(out_);
      out_.clear();
      line_end_ = 0;
      return true;
    }
    bool ok = WriteAll(fd_, out_);
    out_.clear();
    line_end_ = 0;
    return ok;
  }

  void Emit(char c) {
    auto u = static_cast<uint8_t>(c);
    if (u >= 0x80) {
      AppendUtf8(kHighHalf[u - 0x80], &out_);
    } else {
      out_.push_back(c);
    }
    if (c == '\n') {
      line_open_ = false;
    } else if (c != '\r') {
      line_open_ = true;
    }
    if (c == '\n' || c == '\r') line_end_ = out_.size();
  }

  int fd_;
  std::string* sink_;
  std::string out_;
  size_t line_end_ = 0;  // bytes of out_ up to and including its last CR or LF
  bool pending_cr_ = false;
  bool line_open_ = false;
};

}  // namespace

char32_t Cp437ToUnicode(uint8_t c) { return c < 0x80 ? c : kHighHalf[c - 0x80]; }

// The glyph a cell shows (control codes as the PC draws them).
char32_t Cp437GlyphToUnicode(uint8_t c) {
  if (c < 0x20) return kLowGlyphs[c];
  if (c == 0x7F) return 0x2302;
  return Cp437ToUnicode(c);
}

std::string Cp437ToUtf8(std::string_view cp437) {
  std::string out;
  out.reserve(cp437.size());
  for (char c : cp437) AppendUtf8(Cp437ToUnicode(static_cast<uint8_t>(c)), &out);
  return out;
}

std::string Utf8ToCp437(std::string_view utf8) {
  std::string out;
  size_t i = 0;
  while (i < utf8.size()) {
    auto b = static_cast<uint8_t>(utf8[i]);
    char32_t u = 0;
    size_t len = 1;
    if (b < 0x80) {
      u = b;
    } else if ((b & 0xE0) == 0xC0) {
      u = b & 0x1F;
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      u = b & 0x0F;
      len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      u = b & 0x07;
      len = 4;
    } else {
      out.push_back('?');
      ++i;
      continue;
    }
    if (i + len > utf8.size()) {
      out.push_back('?');
      break;
    }
    bool valid = true;
    for (size_t k = 1; k < len; ++k) {
      auto cb = static_cast<uint8_t>(utf8[i + k]);
      if ((cb & 0xC0) != 0x80) valid = false;
      u = (u << 6) | (cb & 0x3F);
    }
    i += valid ? len : 1;
    if (!valid) {
      out.push_back('?');
      continue;
    }
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
      continue;
    }
    char mapped = '?';
    for (int k = 0; k < 128; ++k) {
      if (kHighHalf[k] == u) {
        mapped = static_cast<char>(0x80 + k);
        break;
      }
    }
    if (mapped == '?') {
      for (int k = 1; k < 32; ++k) {
        if (kLowGlyphs[k] == u) mapped = static_cast<char>(k);
      }
      if (u == 0x2302) mapped = 0x7F;
    }
    out.push_back(mapped);
  }
  return out;
}

std::unique_ptr<ScreenRenderer> MakePlainRenderer(int fd) {
  return std::make_unique<PlainRenderer>(fd, nullptr);
}

std::unique_ptr<ScreenRenderer> MakePlainStringRenderer(std::string* out) {
  return std::make_unique<PlainRenderer>(-1, out);
}

std::unique_ptr<ScreenRenderer> MakeHostRenderer(int fd, const Environment& env) {
  // A terminal that cannot position the cursor gets plain text.
  const std::string term = env.GetOr("TERM");
  if (!isatty(fd) || term.empty() || term == "dumb") return MakePlainRenderer(fd);
  diagnostics::HoldWhileScreenOwned();  // said once the screen is given back
  return MakeFittingRenderer(fd, !env.GetOr("NO_COLOR").empty(), [](int rows, int cols) {
    std::fprintf(stderr,
                 "%s: the terminal is %dx%d, smaller than 80x25: showing the screen as plain "
                 "lines until it is larger\n",
                 program_invocation_short_name, cols, rows);
  });
}

// ---------------------------------------------------------------------------
// Screen

Screen::Screen(std::unique_ptr<ScreenRenderer> renderer) : renderer_(std::move(renderer)) {}

void Screen::SetWindow(int top_row, int left_col, int bottom_row, int right_col) {
  // The screen kit ignores a window that does not fit.
  if (top_row < 1 || left_col < 1 || bottom_row > kRows || right_col > kCols ||
      top_row > bottom_row || left_col > right_col) {
    return;
  }
  win_top_ = top_row;
  win_left_ = left_col;
  win_bottom_ = bottom_row;
  win_right_ = right_col;
  cursor_row_ = win_top_;
  cursor_col_ = win_left_;
}

void Screen::ClearScreen() {
  win_top_ = 1;
  win_left_ = 1;
  win_bottom_ = kRows;
  win_right_ = kCols;
  for (auto& row : cells_) row.fill(Cell{' ', attr_});
  cursor_row_ = 1;
  cursor_col_ = 1;
  if (renderer_) renderer_->Cleared();
  AfterChange();
}

void Screen::ClearWindow() {
  Fill(win_top_, win_left_, win_bottom_, win_right_, ' ', attr_);
  cursor_row_ = win_top_;
  cursor_col_ = win_left_;
  if (renderer_) renderer_->Cleared();
  AfterChange();
}

void Screen::Fill(int row1, int col1, int row2, int col2, uint8_t ch, uint8_t attr) {
  if (unread_) return AfterChange();
  row1 = std::max(row1, 1);
  col1 = std::max(col1, 1);
  row2 = std::min(row2, kRows);
  col2 = std::min(col2, kCols);
  for (int r = row1; r <= row2; ++r) {
    for (int c = col1; c <= col2; ++c) cells_[r - 1][c - 1] = Cell{ch, attr};
  }
  AfterChange();
}

void Screen::WriteAt(int row, int col, std::string_view cp437_text, uint8_t attr) {
  if (unread_) return AfterChange();
  if (row < 1 || row > kRows || col < 1 || col > kCols) return;
  std::string_view shown =
      cp437_text.substr(0, std::min<size_t>(cp437_text.size(), kCols - col + 1));
  for (size_t i = 0; i < shown.size(); ++i) {
    cells_[row - 1][col - 1 + i] = Cell{static_cast<uint8_t>(shown[i]), attr};
  }
  if (renderer_) renderer_->DirectWrite(row, col, shown);
  AfterChange();
}

void Screen::Write(std::string_view cp437_text) {
  if (unread_) return AfterChange();
  const size_t size = cp437_text.size();
  size_t i = 0;
  while (i < size) {
    // Ordinary characters that stay inside the row go straight into it (a
    // program's progress lines write tens of thousands of them); the control
    // codes and the wrap at the right edge take PutChar's way.
    const size_t room =
        cursor_col_ < win_right_ ? static_cast<size_t>(win_right_ - cursor_col_) : 0;
    const size_t limit = std::min(size - i, room);
    Cell* cell = &cells_[cursor_row_ - 1][cursor_col_ - 1];
    size_t run = 0;
    for (; run < limit; ++run) {
      const auto c = static_cast<uint8_t>(cp437_text[i + run]);
      if (c <= '\r' && IsTeletypeControl(c)) break;
      cell[run] = Cell{c, attr_};
    }
    cursor_col_ += static_cast<int>(run);
    i += run;
    if (i < size) PutChar(static_cast<uint8_t>(cp437_text[i++]));
  }
  if (renderer_) renderer_->Teletype(cp437_text);
  AfterChange();
}

void Screen::WriteLine(std::string_view cp437_text) {
  std::string line(cp437_text);
  line += "\r\n";
  Write(line);
}

void Screen::GotoXY(int col, int row) {
  int r = win_top_ + row - 1;
  int c = win_left_ + col - 1;
  if (row < 1 || col < 1 || r > win_bottom_ || c > win_right_) return;
  cursor_row_ = r;
  cursor_col_ = c;
}

int Screen::WhereX() const { return cursor_col_ - win_left_ + 1; }
int Screen::WhereY() const { return cursor_row_ - win_top_ + 1; }

void Screen::ClrEol() {
  if (unread_) return AfterChange();
  // One copy of a blank row's tail: progress lines clear it once per entry,
  // tens of thousands of times in a run.
  if (cursor_col_ <= win_right_) {
    if (blank_row_[0].attr != attr_) blank_row_.fill(Cell{' ', attr_});
    Cell* row = &cells_[cursor_row_ - 1][0];
    std::memcpy(row + cursor_col_ - 1, blank_row_.data(),
                static_cast<size_t>(win_right_ - cursor_col_ + 1) * sizeof(Cell));
  }
  AfterChange();
}

void Screen::Flush() {
  if (renderer_ && !renderer_->Flush(*this)) OutputFailed();
}

void Screen::Finish() {
  if (finished_) return;
  finished_ = true;
  if (renderer_) {
    bool ok = renderer_->Flush(*this);
    renderer_->Finish(*this);
    if (!ok) OutputFailed();
  }
}

std::string Screen::RowText(int row) const {
  std::string text;
  for (const Cell& c : cells_[row - 1]) text.push_back(static_cast<char>(c.ch));
  size_t end = text.find_last_not_of(' ');
  text.resize(end == std::string::npos ? 0 : end + 1);
  return text;
}

void Screen::ScrollWindowUp() {
  if (renderer_) renderer_->Scrolling(*this, win_top_, win_left_, win_bottom_, win_right_);
  // A row's part of the window at a time: programs that log line by line
  // scroll on every line.
  const size_t width = static_cast<size_t>(win_right_ - win_left_ + 1) * sizeof(Cell);
  for (int r = win_top_; r < win_bottom_; ++r) {
    std::memcpy(&cells_[r - 1][win_left_ - 1], &cells_[r][win_left_ - 1], width);
  }
  if (blank_row_[0].attr != attr_) blank_row_.fill(Cell{' ', attr_});
  std::memcpy(&cells_[win_bottom_ - 1][win_left_ - 1], blank_row_.data(), width);
}

void Screen::PutChar(uint8_t c) {
  switch (c) {
    case '\r':
      cursor_col_ = win_left_;
      return;
    case '\n':
      break;
    case 7:  // BEL: the renderer beeps
      return;
    case 8:
      if (cursor_col_ > win_left_) --cursor_col_;
      return;
    default:
      cells_[cursor_row_ - 1][cursor_col_ - 1] = Cell{c, attr_};
      if (++cursor_col_ <= win_right_) return;
      cursor_col_ = win_left_;
      break;
  }
  // Next row, scrolling the window at its bottom.
  if (++cursor_row_ > win_bottom_) {
    cursor_row_ = win_bottom_;
    ScrollWindowUp();
  }
}

void Screen::AfterChange() {
  if (renderer_ && !renderer_->Sync(*this)) OutputFailed();
  CheckInterrupt();  // Ctrl-C ends a busy program at its next output
}

// Output that cannot be written is a disk write error, except while the
// program ends: then nothing more can be reported, and a report must not loop.
void Screen::OutputFailed() {
  if (!Terminating()) RunError(101);
}

}  // namespace qp
