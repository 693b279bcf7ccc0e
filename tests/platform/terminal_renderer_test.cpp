// The terminal renderer's output replayed on a small VT model: after every
// step, what the terminal shows must equal the screen model, cell by cell.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "platform/screen.h"

namespace qp {
namespace {

// Just the sequences the renderer sends: CUP, ED 2, SGR, DECSTBM, LF, CR.
class VtModel {
 public:
  VtModel() {
    for (auto& row : cells_) row.fill({U' ', 0x07});
  }

  // Cursor, attribute and margins carry over between calls, but a half-read sequence does not, so
  // each call must be given whole escape sequences and whole UTF-8 characters.
  void Feed(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size();) {
      auto b = static_cast<uint8_t>(bytes[i]);
      if (b == 0x1B && i + 1 < bytes.size() && bytes[i + 1] == '[') {
        size_t j = i + 2;
        std::string params;
        while (j < bytes.size() && !(bytes[j] >= 0x40 && bytes[j] <= 0x7E)) params += bytes[j++];
        Csi(params, bytes[j]);
        i = j + 1;
        continue;
      }
      ASSERT_NE(b, 0x1B) << "escape outside CSI at " << i;
      if (b == '\n') {
        // On the bottom margin a line feed scrolls only the rows between the margins; elsewhere it
        // just moves down. The column stays as it is in both cases. The new row is blank in 0x07,
        // not in the current attribute, so the renderer has to paint coloured blanks itself.
        if (row_ == bottom_) {
          for (int r = top_; r < bottom_; ++r) cells_[r - 1] = cells_[r];
          cells_[bottom_ - 1].fill({U' ', 0x07});
        } else {
          ++row_;
        }
        ++i;
      } else if (b == '\r') {
        col_ = 1;
        ++i;
      } else if (b == '\a') {
        ++bells_;
        ++i;
      } else {
        char32_t u = b;
        // The lead byte gives the length, up to three bytes. For U+2500, sent as E2 94 80, the
        // lead leaves 2, the next byte makes it 0x94 and the last 0x2500.
        int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : 3;
        if (len > 1) u = b & (len == 2 ? 0x1F : 0x0F);
        for (int k = 1; k < len; ++k) u = (u << 6) | (bytes[i + k] & 0x3F);
        i += len;
        // A character in column 80 leaves col_ at 81. No wrapping is modelled, so the renderer
        // must move the cursor before it sends another character.
        ASSERT_LE(col_, 80);
        cells_[row_ - 1][col_ - 1] = {u, attr_};
        ++col_;
      }
    }
  }

  struct VtCell {
    char32_t glyph;
    uint8_t attr;
  };
  VtCell cell(int r, int c) const { return cells_[r - 1][c - 1]; }
  int row() const { return row_; }
  int col() const { return col_; }
  int bells() const { return bells_; }

 private:
  // Splits the parameters at semicolons: "6;24" gives {6, 24}, and an empty string gives no
  // numbers, which selects the defaults below. Other characters are skipped, so "?25" reads as 25.
  void Csi(const std::string& params, char final_byte) {
    std::vector<int> n;
    int v = 0;
    bool any = false;
    for (char c : params) {
      if (c >= '0' && c <= '9') {
        v = v * 10 + (c - '0');
        any = true;
      } else if (c == ';') {
        n.push_back(v);
        v = 0;
      }
    }
    if (any || !n.empty()) n.push_back(v);
    switch (final_byte) {
      case 'H':
        row_ = n.size() > 0 ? n[0] : 1;
        col_ = n.size() > 1 ? n[1] : 1;
        break;
      case 'J':
        for (auto& row : cells_) row.fill({U' ', 0x07});
        break;
      case 'r':
        top_ = n.size() > 1 ? n[0] : 1;
        bottom_ = n.size() > 1 ? n[1] : 25;
        // Setting the margins also sends the cursor home, so a renderer that scrolls this way must
        // position the cursor again afterwards.
        row_ = col_ = 1;
        break;
      case 'm':
        // One number or none is taken as a reset. Otherwise three are expected: the reset, the
        // foreground and the background.
        if (n.size() <= 1) {
          attr_ = 0x07;
        } else {
          // ANSI and PC colours swap the red and blue bits. For "0;93;44" the foreground is 8 +
          // kPc[3] = 14 and the background kPc[4] = 1, which makes 0x1E.
          static constexpr int kPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
          int fg = n[1] >= 90 ? 8 + kPc[n[1] - 90] : kPc[n[1] - 30];
          attr_ = static_cast<uint8_t>(fg | kPc[n[2] - 40] << 4);
        }
        break;
      default:
        break;  // cursor visibility and shape
    }
  }

  std::array<std::array<VtCell, 80>, 25> cells_;
  int row_ = 1, col_ = 1, top_ = 1, bottom_ = 25;
  uint8_t attr_ = 0x07;
  int bells_ = 0;
};

class TerminalRendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both ends stay open during a test, so a blocking read in Drain would hang once the pipe is
    // empty; here it fails and ends the loop.
    ASSERT_EQ(pipe2(fds_, O_NONBLOCK), 0);
    screen_ = std::make_unique<Screen>(MakeTerminalRenderer(fds_[1]));
  }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  // What the renderer wrote since the last call.
  std::string Drain() {
    std::string out;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fds_[0], buffer, sizeof(buffer))) > 0) out.append(buffer, n);
    return out;
  }
  // Returns the bytes sent for this step.
  std::string ExpectTerminalMatchesModel() {
    // vt_ is built up from all bytes since the start of the test. A test that uses this check must
    // not call Drain on its own in between, or the model would miss those bytes.
    screen_->Flush();
    std::string out = Drain();
    vt_.Feed(out);
    for (int r = 1; r <= 25; ++r) {
      for (int c = 1; c <= 80; ++c) {
        Cell want = screen_->cell(r, c);
        auto got = vt_.cell(r, c);
        EXPECT_EQ(got.glyph, Cp437GlyphToUnicode(want.ch)) << "row " << r << " col " << c;
        // The top bit of the attribute, blink, is not sent to the terminal: a cell of 0xCF must
        // show as 0x4F.
        EXPECT_EQ(got.attr, want.attr & 0x7F) << "row " << r << " col " << c;
        // Stops at the first wrong cell, so that one fault does not report up to 2000 of them.
        if (got.glyph != Cp437GlyphToUnicode(want.ch) || got.attr != (want.attr & 0x7F)) {
          return out;
        }
      }
    }
    EXPECT_EQ(vt_.row(), screen_->cursor_row());
    EXPECT_EQ(vt_.col(), screen_->cursor_col());
    return out;
  }

  int fds_[2];
  std::unique_ptr<Screen> screen_;
  VtModel vt_;
};

TEST_F(TerminalRendererTest, TerminalShowsTheModelAfterEveryStep) {
  Screen& s = *screen_;
  s.ClearScreen();
  s.FillRow(1, ' ', 0x31);
  s.WriteAt(1, 1, "QueryCtl", 0x31);
  s.FillRow(3, 196, 0x3F);
  // WriteAt draws 0x01 and 0x7F as CP437 glyphs instead of obeying them as control codes.
  s.WriteAt(4, 30, "Thursday \x01\x7F\xB0\xDB", 0x70);
  s.SetWindow(6, 1, 24, 80);
  ExpectTerminalMatchesModel();
  s.set_text_attr(0x1E);
  for (int i = 0; i < 40; ++i) {  // scrolls the full-width window on the terminal
    s.WriteLine("line " + std::to_string(i) + std::string(i, '.'));
    std::string sent = ExpectTerminalMatchesModel();
    // The window has 19 rows, so by now every new line scrolls it. The margins must be sent, and
    // the 400 byte limit rules out repainting its 19 x 80 = 1520 cells.
    if (i > 20) {
      EXPECT_NE(sent.find("\x1b[6;24r"), std::string::npos);
      EXPECT_LT(sent.size(), 400u);  // not a redraw of the window
    }
  }
  // Margins limit rows but not columns, so scrolling on the terminal would also move the text to
  // the left and right of this window.
  s.SetWindow(10, 20, 14, 60);  // a narrow window scrolls from the cells
  s.set_text_attr(0xCF);
  for (int i = 0; i < 8; ++i) s.WriteLine("narrow " + std::to_string(i));
  ExpectTerminalMatchesModel();
  s.GotoXY(3, 2);
  s.ClrEol();
  // A bell changes no cell, so the comparison cannot see it and the model counts it separately.
  s.Write("\a");
  s.WriteAt(25, 1, std::string(80, '\xCD'), 0x9F);  // blink bit not shown
  ExpectTerminalMatchesModel();
  EXPECT_EQ(vt_.bells(), 1);
}

TEST_F(TerminalRendererTest, SendsOnlyWhatChanged) {
  Screen& s = *screen_;
  s.ClearScreen();
  s.WriteAt(2, 1, "Hello", 0x07);
  s.Flush();
  std::string first = Drain();
  // rfind with position 0 matches only at the very start, so this is a test for a prefix.
  EXPECT_EQ(first.rfind("\x1b[0m\x1b[H\x1b[2J", 0), 0u);    // a clean start
  EXPECT_EQ(first.find("\x1b[?1049h"), std::string::npos);  // never the alternate screen
  s.Flush();
  EXPECT_EQ(Drain(), "");
  s.WriteAt(2, 2, "a", 0x07);
  // Only the changed cell is sent, with no colour sequence because the attribute is still 0x07.
  // The cursor then goes back to 1;1, since WriteAt does not move the model's cursor.
  EXPECT_EQ(Drain(), "\x1b[2;2Ha\x1b[1;1H");
}

TEST_F(TerminalRendererTest, FinishLeavesTheCursorBelowTheLastLineWritten) {
  Screen& s = *screen_;
  s.ClearScreen();
  s.set_cursor_shape(CursorShape::kHidden);
  s.WriteAt(7, 1, "last", 0x07);
  s.Finish();
  std::string out = Drain();
  EXPECT_NE(out.find("\x1b[?25l"), std::string::npos);
  // The text is on row 7, so the cursor ends on row 8, with attributes reset and the hidden cursor
  // shown again.
  std::string tail = "\x1b[0m\x1b[8;1H\x1b[?25h";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

TEST_F(TerminalRendererTest, NoColorShowsBarsReversedAndBrightTextBold) {
  screen_ = std::make_unique<Screen>(MakeTerminalRenderer(fds_[1], true));
  Screen& s = *screen_;
  s.ClearScreen();
  // 0x31 has a background colour and becomes reversed, 0x0E has the bright bit and becomes bold,
  // and 0x03 has neither, so only the reset is sent.
  s.WriteAt(1, 1, "Title bar", 0x31);
  s.WriteAt(3, 1, "Warning", 0x0E);
  s.WriteAt(4, 1, "dim", 0x03);
  s.Flush();
  const std::string out = Drain();
  EXPECT_NE(out.find("\x1b[0;7mTitle bar"), std::string::npos);
  EXPECT_NE(out.find("\x1b[0;1mWarning"), std::string::npos);
  EXPECT_NE(out.find("\x1b[0mdim"), std::string::npos);
  // These are the beginnings of normal foreground, bright foreground and background colours.
  for (const char* colour : {"\x1b[0;3", "\x1b[0;9", ";4"}) {
    EXPECT_EQ(out.find(colour), std::string::npos) << colour;
  }
}

// A terminal of a given size (a pseudo terminal whose size the test sets).
class SizedTerminal {
 public:
  SizedTerminal(int rows, int cols) {
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    termios t{};
    tcgetattr(slave_, &t);
    // Without raw mode the terminal driver may turn each LF into CR LF, and the exact comparisons
    // of plain lines would fail.
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~SizedTerminal() {
    close(master_);
    close(slave_);
  }
  int fd() const { return slave_; }
  // Both ends of the pair share one size, so setting it on the master changes what the renderer
  // finds on the slave.
  void Resize(int rows, int cols) {
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    ioctl(master_, TIOCSWINSZ, &ws);
  }
  std::string Drain() {
    std::string out;
    char buffer[65536];
    ssize_t n;
    while ((n = read(master_, buffer, sizeof(buffer))) > 0) out.append(buffer, n);
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST(FittingRendererTest, ASmallTerminalGetsPlainLinesUntilItIsLargeEnough) {
  SizedTerminal terminal(15, 60);
  // Declared before the screen, so it outlives the callback that refers to it.
  std::vector<std::pair<int, int>> notices;
  Screen s(MakeFittingRenderer(terminal.fd(), false, [&](int rows, int cols) {
    notices.push_back({rows, cols});
  }));
  s.ClearScreen();
  s.WriteAt(1, 30, "AxleCall", 0x1F);
  s.SetWindow(5, 1, 23, 80);
  // Twenty lines and the one after them overflow the 19 row window, yet plain output must still
  // show every one.
  for (int i = 0; i < 20; ++i) s.WriteLine("line " + std::to_string(i));
  s.WriteLine("Waiting for a call...");
  s.Flush();
  EXPECT_EQ(terminal.Drain(), [] {
    std::string lines = "AxleCall\n";
    for (int i = 0; i < 20; ++i) lines += "line " + std::to_string(i) + "\n";
    return lines + "Waiting for a call...\n";
  }());
  EXPECT_EQ(notices, (std::vector<std::pair<int, int>>{{15, 60}}));

  // Large enough: the whole screen is drawn again, rows past 15 included.
  terminal.Resize(25, 80);
  s.WriteLine("Phone answered");
  s.Flush();
  const std::string full = terminal.Drain();
  EXPECT_NE(full.find("\x1b[2J"), std::string::npos);
  // This line was written while the terminal was too small, so it can only come from a redraw of
  // the model.
  EXPECT_NE(full.find("Waiting for a call..."), std::string::npos);
  EXPECT_NE(full.find("Phone answered"), std::string::npos);

  // Small again: plain lines once more, and no second notice.
  terminal.Resize(15, 60);
  s.Flush();
  // Discards whatever the change back to plain lines sent, so that the next comparison sees the
  // new line alone.
  terminal.Drain();
  s.WriteLine("Carrier lost.");
  s.Flush();
  EXPECT_EQ(terminal.Drain(), "Carrier lost.\n");
  EXPECT_EQ(notices.size(), 1u);
}

}  // namespace
}  // namespace qp
