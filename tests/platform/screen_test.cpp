/*
 * Checks the screen model and its plain-text rendering: which bytes a run of drawing calls sends
 * out, and which cells, window and cursor it leaves behind. Output tests draw through a
 * TestPlatform or a Screen built on a descriptor and compare the text sent; a Screen made without
 * a renderer serves where only the model matters. Rows and columns count from 1, and WriteAt takes
 * screen positions while GotoXY takes positions inside the window. CP437 conversion and output
 * that fails are tested here too.
 */
#include "platform/screen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/runtime.h"
#include "support/test_platform.h"

namespace qp {
namespace {

TEST(PlainRendererTest, BannerBecomesThreeLines) {
  TestPlatform tp;
  Screen& s = tp.screen();
  s.ClearScreen();
  s.FillRow(1, ' ', 0x31);
  s.FillRow(2, ' ', 0x31);
  s.WriteAt(1, 1, "QueryCtl v1.80", 0x31);
  s.WriteAt(2, 1, "Quillpost Mail Network Software", 0x31);
  s.FillRow(3, 196, 0x3F);
  s.FillRow(4, ' ', 0x7F);
  std::string date = "Thursday December 19, 1991";
  // The date has 26 characters, so (80 - 26) / 2 = 27 blanks go before it and resize adds 27 after
  // it. The plain output below shows none of them.
  std::string centred = std::string((80 - date.size()) / 2, ' ') + date;
  centred.resize(80, ' ');
  s.WriteAt(4, 1, centred, 0x70);
  s.SetWindow(6, 1, 24, 80);
  s.WriteLine("Protocol: Z");
  EXPECT_EQ(tp.output(),
            "QueryCtl v1.80\nQuillpost Mail Network Software\nThursday December 19, 1991\n"
            "Protocol: Z\n");
  // The rule of byte 196 (0xC4) is kept in the cells although it gave no line of output.
  EXPECT_EQ(s.RowText(3), std::string(80, '\xC4'));
  EXPECT_EQ(s.cell(4, 1), (Cell{' ', 0x70}));
}

TEST(PlainRendererTest, ProgressLineIsShownBeforeItEnds) {
  TestPlatform tp;
  tp.screen().Write("Receiving 10%\r");
  EXPECT_EQ(tp.output(), "Receiving 10%\r");
  tp.screen().Write("\n");
  // A CR stays open until the next character: followed by LF it becomes part of the line end, so
  // only the LF remains.
  EXPECT_EQ(tp.output(), "Receiving 10%\n");
}

TEST(PlainRendererTest, TranslatesTeletypeAndDirectWrites) {
  struct Case {
    std::function<void(Screen&)> draw;
    std::string out;
  } cases[] = {
      {[](Screen& s) { s.Write("a\r\nb\r\n"); }, "a\nb\n"},
      {[](Screen& s) {
         s.Write("50%\r60%\r");
         s.Write("\n");
       },
       "50%\r60%\n"},  // lone CR stays
      {[](Screen& s) { s.Write("x\ny\r\r\n"); }, "x\ny\r\n"},
      {[](Screen& s) { s.WriteLine("\a\aFailed"); }, "\a\aFailed\n"},  // BEL kept
      {[](Screen& s) { s.WriteLine("\xC4\xB3\xDB\x80"); }, "─│█Ç\n"},  // CP437 as UTF-8
      {[](Screen& s) {
         s.Write("Node Address: ");
         s.WriteAt(10, 5, "  Help  ", 7);
       },
       "Node Address: \nHelp\n"},  // line ended first
      {[](Screen& s) {
         s.WriteAt(10, 1, "        ", 7);
         s.Fill(1, 1, 25, 80, 'x', 7);
       },
       ""},  // nothing shown
      {[](Screen& s) {
         s.ClearScreen();
         s.ClrEol();
         s.ClearWindow();
       },
       ""},
      {[](Screen& s) {
         s.Write("9%\r");
         s.WriteAt(5, 1, "Done", 7);
       },
       "9%\nDone\n"},
      {[](Screen& s) {
         // The line has already ended, so the CR adds no second line end before "Done".
         s.Write("x\n\r");
         s.WriteAt(5, 1, "Done", 7);
       },
       "x\nDone\n"},
      {[](Screen& s) { s.Write("end\r"); }, "end\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    // The same bytes whether they go into a string or to a descriptor.
    TestPlatform tp;
    c.draw(tp.screen());
    tp.screen().Finish();
    EXPECT_EQ(tp.output(), c.out);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
      Screen piped(MakePlainRenderer(fds[1]));
      c.draw(piped);
      piped.Finish();
    }
    // With a write end still open, the read loop below would wait for more bytes instead of
    // reaching the end of the data.
    close(fds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) out.append(buffer, n);
    close(fds[0]);
    EXPECT_EQ(out, c.out);
  }
}

TEST(ScreenTest, TeletypeWrapsAndScrollsInsideTheWindow) {
  Screen s;
  s.SetWindow(6, 11, 8, 20);  // 3 rows of 10 columns
  s.set_text_attr(0x1E);
  s.Write("0123456789abcdefghijABCDEFGHIJ!");  // fills the window, then scrolls
  // The 31 characters are one more than the window's 30 cells, so the row of digits has scrolled
  // away and '!' stands alone on the last row.
  EXPECT_EQ(s.RowText(6), std::string(10, ' ') + "abcdefghij");
  EXPECT_EQ(s.RowText(7), std::string(10, ' ') + "ABCDEFGHIJ");
  EXPECT_EQ(s.RowText(8), std::string(10, ' ') + "!");
  EXPECT_EQ(s.cell(8, 11), (Cell{'!', 0x1E}));
  // WhereX and WhereY count from the window's corner: screen column 12 is X 2, and row 8 is Y 3.
  EXPECT_EQ(s.WhereX(), 2);
  EXPECT_EQ(s.WhereY(), 3);
  s.Write("\a\b\bZ");  // BEL leaves the cells, BS stops at the window's edge
  EXPECT_EQ(s.RowText(8), std::string(10, ' ') + "Z");
  s.GotoXY(3, 1);
  s.ClrEol();
  EXPECT_EQ(s.RowText(6), std::string(10, ' ') + "ab");
  s.GotoXY(11, 1);  // outside the window: ignored
  EXPECT_EQ(s.WhereX(), 3);
  s.WriteAt(25, 78, "xyz!", 0x07);  // clipped at the right edge
  EXPECT_EQ(s.RowText(25), std::string(77, ' ') + "xyz");

  // Clearing the screen also restores the full 25 by 80 window, and the blanks take the current
  // text attribute, 0x1E.
  s.ClearScreen();
  EXPECT_EQ(s.window_top(), 1);
  EXPECT_EQ(s.window_right(), 80);
  EXPECT_EQ(s.cell(8, 11), (Cell{' ', 0x1E}));
  s.WriteLine("top");
  EXPECT_EQ(s.RowText(1), "top");
  EXPECT_EQ(s.cursor_row(), 2);
  EXPECT_EQ(s.cursor_col(), 1);
}

TEST(Cp437Test, ConvertsBothWays) {
  std::string high;
  for (int c = 128; c < 256; ++c) high.push_back(static_cast<char>(c));
  EXPECT_EQ(Utf8ToCp437(Cp437ToUtf8(high)), high);
  EXPECT_EQ(Cp437ToUtf8("A\a\xC9\xCD\xBB"), "A\a╔═╗");
  EXPECT_EQ(Cp437ToUnicode(0xE1), U'ß');
  // As a glyph, code 1 has a picture, while the text conversion above passes a control such as BEL
  // through unchanged.
  EXPECT_EQ(Cp437GlyphToUnicode(1), U'☺');
  EXPECT_EQ(Cp437GlyphToUnicode(0), U' ');
  EXPECT_EQ(Utf8ToCp437("é€\xFF"), "\x82??");
}

// Standard output on a full disk or a closed pipe: run-time error 101, and
// the report that the handlers then write cannot loop.
TEST(ScreenTest, OutputThatCannotBeWrittenIsError101) {
  // Otherwise the signal would end the test process before the write to the closed pipe could
  // return an error.
  signal(SIGPIPE, SIG_IGN);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  close(pipe_fds[0]);
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  for (int fd : {full, pipe_fds[1]}) {
    SCOPED_TRACE(fd);
    Screen s(MakePlainRenderer(fd));
    int reports = 0;
    int code = RunProgram([&] {
      // The handler writes to the same failing screen, so a count of 1 shows that this second
      // failure does not start the handlers again.
      AddTerminationHandler([&](ExitState& st) {
        ++reports;
        s.WriteLine("Runtime error " + std::to_string(st.exit_code));
        s.Finish();
      });
      s.Write("partial line ");
      s.WriteLine("ends here");
      // The body itself returns 0, so the code 101 has to come from the failed output.
      return 0;
    });
    EXPECT_EQ(code, 101);
    EXPECT_EQ(reports, 1);
  }
  close(full);
  close(pipe_fds[1]);
}

}  // namespace
}  // namespace qp
