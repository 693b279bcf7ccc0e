/*
 * Drives the form's input fields, its yes/no question and its help window with scripted keys, then
 * checks the values returned, the plain output and single screen cells. The fixture joins a test
 * platform, a key queue and a kit that works on both; Run queues the keys and executes the body as
 * a program, so its exit code tells a body that returned (0) from one that ended the program (99).
 * Table tests build a new platform per row to keep keys and output apart. Probes look at the
 * screen just before a numbered key is read, while the field or window is still open.
 */
#include "install/form_kit.h"

#include <gtest/gtest.h>

#include <functional>

#include "install_test_support.h"
#include "platform/platform.h"
#include "platform/runtime.h"
#include "support/test_platform.h"

namespace qp::form {
namespace {

using install_test::kEsc;
using install_test::kF1;
using install_test::ProbeKeyboard;

constexpr std::string_view kLeft = "\x1b[D";
constexpr std::string_view kEnd = "\x1b[F";
constexpr std::string_view kHome = "\x1b[H";
constexpr std::string_view kDel = "\x1b[3~";
constexpr std::string_view kIns = "\x1b[2~";
constexpr std::string_view kPgDn = "\x1b[6~";

std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

// Plain output without the beeps of refused keys.
std::string NoBeeps(std::string text) {
  std::erase(text, '\a');
  return text;
}

// Runs `body` on a test platform whose keys are `keys`; probes may look at the
// screen before a given key.
class KitTest : public ::testing::Test {
 protected:
  KitTest() { platform_.platform().keyboard = &keys_; }
  // The queue is finite, so a body that wants more keys than it was given ends with 99 instead of
  // waiting. The lambda's 0 comes back only when the body returns normally.
  int Run(std::string_view keys, const std::function<void()>& body) {
    keys_.PushText(keys);
    return RunProgram([&] {
      body();
      return 0;
    });
  }
  Screen& screen() { return platform_.screen(); }
  const std::string& out() const { return platform_.output(); }

  TestPlatform platform_;
  ProbeKeyboard keys_;
  // Must stay declared after platform_ and keys_, because members are initialised in declaration
  // order.
  FormKit kit_{platform_.screen(), keys_};
};

struct TextCase {
  std::string keys;
  size_t max_length;
  TextRules rules;
  std::string initial;
  std::string want;
};

TEST_F(KitTest, EditTextEditsAndLimits) {
  // Fields open in insert mode with the cursor at the end. So "ac", Left, "b" gives "abc", and Ins
  // is needed before "XY" can replace two letters of "abc". Backspace and 0x7f both erase to the
  // left: "abc" shrinks to "a" before "d" is added. That literal is split because "\x7fd" would be
  // read as one longer hex escape.
  const TextCase cases[] = {
      {"abc\r", 8, {}, "", "abc"},
      {"abcdefghij\r", 8, {}, "", "abcdefgh"},
      {"sysop\r", 25, {.upper = true}, "", "SYSOP"},
      {"12a3-4\r", 5, {.digits_only = true}, "", "1234"},
      {"\rx\r", 8, {}, "", "x"},  // Enter on an empty field stays in it
      {"\r", 45, {}, "NONE", "NONE"},
      {Cat({"ac", kLeft, "b", kEnd, "d\r"}), 8, {}, "", "abcd"},
      {Cat({kHome, kDel, "\r"}), 8, {}, "xabc", "abc"},
      {Cat({kHome, kIns, "XY\r"}), 8, {}, "abc", "XYc"},
      {"abc\b\x7f"
       "d\r",
       8,
       {},
       "",
       "ad"},
      {"ab\x01\t\r", 8, {}, "", "ab"},  // control keys are refused as typed
      // A value the program lengthened past the field is kept whole; typing
      // cannot lengthen it further, editing can shorten it.
      {"\r", 8, {}, "a much longer old value", "a much longer old value"},
      {Cat({"x", kHome, kDel, "\r"}), 30, {}, std::string(31, '5'), std::string(30, '5')},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.keys);
    TestPlatform platform;
    ProbeKeyboard keys;
    platform.platform().keyboard = &keys;
    keys.PushText(c.keys);
    std::string text = c.initial;
    ASSERT_EQ(
        RunProgram([&] {
          FormKit(platform.screen(), keys).EditText("Name: ", c.max_length, &text, 0, c.rules);
          return 0;
        }),
        0);
    EXPECT_EQ(text, c.want);
    // A key left over would mean that the field closed too early, for instance on the first Enter
    // of "\rx\r".
    EXPECT_EQ(keys.KeyPressed(), false);
    // Bells of refused keys land between the prompt and the value, so they are removed before the
    // whole line is matched.
    EXPECT_NE(NoBeeps(platform.output()).find("Name: " + c.want + "\n"), std::string::npos)
        << platform.output();
  }
}

TEST_F(KitTest, FieldShowsPromptTextFillAndControlCharacters) {
  // The prompt takes columns 1 to 4, so the eight-character field covers columns 5 to 12, and two
  // characters in it put the cursor on column 7. Byte 0x02 is drawn as 0x02 + 0x40 = 'B'; its
  // attribute tells it from a typed B.
  keys_.ProbeBefore(1, [&] {
    // "Id: " in the prompt colour, then "A", a given control character as
    // its letter in light red, and "_" for the empty part.
    EXPECT_EQ(screen().cell(1, 1).attr, kPromptAttr);
    EXPECT_EQ(screen().cell(1, 5), (Cell{'A', kTextAttr}));
    EXPECT_EQ(screen().cell(1, 6), (Cell{'B', kControlAttr}));
    EXPECT_EQ(screen().cell(1, 7), (Cell{'_', kTextAttr}));
    EXPECT_EQ(screen().cell(1, 12), (Cell{'_', kTextAttr}));
    EXPECT_EQ(screen().cursor_col(), 7);
  });
  std::string text = "A\x02";
  EXPECT_EQ(Run("\r\b\r", [&] { kit_.EditText("Id: ", 8, &text, 0); }), 0);
  EXPECT_EQ(keys_.keys_read(), 3);  // Enter refused the control character
  EXPECT_EQ(text, "A");
  EXPECT_EQ(screen().RowText(1), "Id: A");  // the fill is gone once the field is left
}

TEST_F(KitTest, EscapeAsksTheAbortQuestion) {
  std::string text;
  EXPECT_EQ(Run(Cat({"ab", kEsc, "n", "c\r"}), [&] { kit_.EditText("Id: ", 8, &text, 0); }), 0);
  EXPECT_EQ(text, "abc");  // "No" returns to the field, its text kept
  EXPECT_NE(out().find("Id: ab\nAbort installation?  [N] \nId: abc\n"), std::string::npos) << out();

  TestPlatform platform;
  platform.keyboard().PushText(Cat({kEsc, "y"}));
  const int code = RunProgram([&] {
    FormKit(platform.screen(), platform.keyboard()).EditText("Id: ", 8, &text, 0);
    return 0;
  });
  EXPECT_EQ(code, 99);
  EXPECT_NE(platform.output().find("Installation aborted!"), std::string::npos);
}

TEST_F(KitTest, EndOfKeysEndsWithInputEnded) {
  std::string text;
  EXPECT_EQ(Run("ab", [&] { kit_.EditText("Id: ", 8, &text, 0); }), 99);
  EXPECT_NE(out().find("Input ended."), std::string::npos);
}

struct NumberCase {
  std::string prompt;
  std::string keys;
  int width, low, high, initial;
  int want;
  bool message;  // "Invalid number..." rather than a beep
};

TEST_F(KitTest, EditNumberRefusesWhatIsNoNumberOrOutOfRange) {
  const std::string long_prompt = "(1)=PCBoard CNAMES.@@@  (2)=ProDoor CONFINFO :  ";
  // A refused entry stays in the field and must be erased before the next try: in "\b7\r\b3\r" the
  // 1 is erased, 7 fails the range 1 to 4, then 7 is erased and 3 accepted. With the long prompt a
  // refusal shows the message, which takes one key, here the blank before the second Backspace.
  // Blanks around a number are ignored, so " 7 " gives 7.
  const NumberCase cases[] = {
      {"Speed: ", "\b\b\b\b38400\r", 5, 1200, 38400, 2400, 38400, false},
      {"Speed: ", "\r", 5, 1200, 38400, 2400, 2400, false},
      {"Port: ", "\b7\r\b3\r", 1, 1, 4, 1, 3, false},
      {long_prompt, "\bx\r \b2\r", 1, 1, 2, 1, 2, true},
      {long_prompt, "\b0\r \b1\r", 1, 1, 2, 1, 1, true},
      {"GMT: ", "\b-12\r", 3, -12, 12, 0, -12, false},
      {"GMT: ", "\b-13\r\b\b\b 7 \r", 3, -12, 12, 0, 7, false},
      {"Minutes: ", "\b\b-5\r\b\b5\r", 3, 5, 999, 30, 5, false},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.keys);
    TestPlatform platform;
    ProbeKeyboard keys;
    platform.platform().keyboard = &keys;
    keys.PushText(c.keys);
    int n = c.initial;
    const int code = RunProgram([&] {
      FormKit(platform.screen(), keys).EditNumber(c.prompt, c.width, c.low, c.high, &n, 0);
      return 0;
    });
    ASSERT_EQ(code, 0) << platform.output();
    EXPECT_EQ(n, c.want);
    const bool message =
        platform.output().find("Invalid number. Press any key...") != std::string::npos;
    EXPECT_EQ(message, c.message) << platform.output();
    EXPECT_NE(NoBeeps(platform.output()).find(c.prompt + std::to_string(c.want) + "\n"),
              std::string::npos)
        << platform.output();
  }
}

TEST_F(KitTest, EditNumberRefusesAnEmptyField) {
  int n = 30;
  // Refused with a beep; the keys then run out.
  EXPECT_EQ(Run("\b\b\r", [&] { kit_.EditNumber("Minutes: ", 3, 5, 999, &n, 0); }), 99);
  // Clearing the field does not touch the caller's number, because no entry was accepted.
  EXPECT_EQ(n, 30);
  EXPECT_NE(out().find("\a"), std::string::npos);
}

TEST_F(KitTest, EditPhoneNeedsEveryDigitGroup) {
  std::string phone;
  // Enter and ESC on a half-filled number do nothing; then the rest is typed.
  EXPECT_EQ(Run(Cat({"555\r", kEsc, "0100123\r"}), [&] { kit_.EditPhone("Voice: ", &phone, 18); }),
            0);
  EXPECT_EQ(phone, "(555)010-0123");
  EXPECT_EQ(out().find("Abort installation?"), std::string::npos);
  EXPECT_NE(out().find("Voice: (555)010-0123\n"), std::string::npos) << out();
}

TEST_F(KitTest, EditPhoneOnAFullNumberTakesEscapeAndEditsInPlace) {
  std::string phone = "(555)010-0123";
  // Letters are refused; Backspace clears the digit before the cursor.
  EXPECT_EQ(
      Run(Cat({kEsc, "n", "x", kEnd, "\b9\r"}), [&] { kit_.EditPhone("Data: ", &phone, 19); }), 0);
  // End puts the cursor on the last digit, not behind it. Backspace therefore clears the 2 and 9
  // takes its place, turning 0123 into 0193 at the same length.
  EXPECT_EQ(phone, "(555)010-0193");
  EXPECT_NE(out().find("Abort installation?"), std::string::npos);
}

TEST(PhoneInPicture, KeepsPictureTextsAndPlacesDigitsOfOthers) {
  EXPECT_EQ(PhoneInPicture("(555)010-0123"), "(555)010-0123");
  // Text without the picture's layout is reduced to its digits, which fill the places from the
  // left: 5550100 becomes 555, 010 and 0, with blanks for the rest. Text that has the layout keeps
  // its positions, and a letter in a digit place turns into a blank.
  EXPECT_EQ(PhoneInPicture("555-0100"), "(555)010-0   ");
  EXPECT_EQ(PhoneInPicture(""), "(   )   -    ");
  EXPECT_EQ(PhoneInPicture("(5x5)010-0123"), "(5 5)010-0123");
  // One digit in each of the three groups is enough; a blank group fails even when the other two
  // are complete.
  EXPECT_TRUE(PhoneGroupsFilled("(5  )  1-   9"));
  EXPECT_FALSE(PhoneGroupsFilled("(555)   -0123"));
  EXPECT_FALSE(PhoneGroupsFilled(""));
}

struct YesNoCase {
  std::string keys;
  char default_letter;
  bool want;
};

TEST_F(KitTest, AskYesNoTakesOneKey) {
  // Enter takes the default. The keys n, x and ESC mean no even where the default is Y.
  const YesNoCase cases[] = {
      {"\r", 'N', false}, {"\r", 'Y', true}, {"y", 'N', true},     {"Y", 'N', true},
      {"n", 'Y', false},  {"x", 'Y', false}, {"\x1b", 'Y', false},
  };
  for (const YesNoCase& c : cases) {
    SCOPED_TRACE(c.keys);
    TestPlatform platform;
    platform.keyboard().PushText(c.keys);
    bool yes = !c.want;
    ASSERT_EQ(RunProgram([&] {
                yes = FormKit(platform.screen(), platform.keyboard())
                          .AskYesNo("Echo private mail?", c.default_letter, 13, true);
                return 0;
              }),
              0);
    EXPECT_EQ(yes, c.want);
    // With the last argument set, the question echoes the meaning of the answer, not the key: x is
    // shown as N. The next test leaves the argument out and expects nothing after the bracket.
    EXPECT_NE(platform.output().find(std::string("Echo private mail? [") + c.default_letter + "] " +
                                     (c.want ? "Y" : "N") + "\n"),
              std::string::npos)
        << platform.output();
  }
}

TEST_F(KitTest, AskYesNoShowsHelpAndAsksAgain) {
  bool yes = false;
  // F1 opens topic 27, ESC closes the window without counting as a no, and y answers the question
  // put again.
  EXPECT_EQ(Run(Cat({kF1, kEsc, "y"}), [&] { yes = kit_.AskYesNo("WAM?", 'N', 27); }), 0);
  EXPECT_TRUE(yes);
  EXPECT_NE(out().find("WAM Format Interface"), std::string::npos);
  EXPECT_NE(out().find("WAM? [N] \n"), std::string::npos) << out();

  // Without a topic F1 does nothing.
  TestPlatform platform;
  platform.keyboard().PushText(Cat({kF1, "y"}));
  ASSERT_EQ(
      RunProgram([&] {
        yes = FormKit(platform.screen(), platform.keyboard()).AskYesNo("Check UART Type?", 'Y', 0);
        return 0;
      }),
      0);
  EXPECT_TRUE(yes);
  EXPECT_EQ(platform.output(), "Check UART Type? [Y] \n");
}

TEST_F(KitTest, HelpWindowIsFramedShadowedAndRestoresTheScreen) {
  // Something on the screen under the window and its shadow.
  for (int r = 1; r <= 25; ++r) screen().FillRow(r, static_cast<uint8_t>('a' + r % 26), 0x07);
  screen().GotoXY(3, 4);
  std::array<std::array<Cell, 80>, 25> before{};
  for (int r = 1; r <= 25; ++r) {
    for (int c = 1; c <= 80; ++c) before[r - 1][c - 1] = screen().cell(r, c);
  }
  keys_.ProbeBefore(1, [&] {
    // The corners fix the frame at rows 5 to 21 and columns 7 to 72; the shadow checks below build
    // on that.
    EXPECT_EQ(screen().cell(5, 7).ch, 0xC9);
    EXPECT_EQ(screen().cell(5, 72).ch, 0xBB);
    EXPECT_EQ(screen().cell(21, 7).ch, 0xC8);
    EXPECT_EQ(screen().cell(21, 72).ch, 0xBC);
    EXPECT_NE(screen().RowText(5).find(" Hub Id "), std::string::npos);
    EXPECT_NE(screen().RowText(6).find("You should already have a list"), std::string::npos);
    // ESC highlighted, its blanks not.
    int row = 6;
    while (row < 21 && screen().RowText(row).find("ESC") == std::string::npos) ++row;
    ASSERT_LT(row, 21);
    // The text index counts from 0 and cell columns from 1. The assertion above leaves the probe
    // when no row holds ESC, before npos could be turned into a column.
    const int esc = static_cast<int>(screen().RowText(row).find("ESC")) + 1;
    EXPECT_NE(screen().cell(row, esc).attr, screen().cell(row, esc - 1).attr);
    EXPECT_EQ(screen().cell(row, esc + 2).attr, screen().cell(row, esc).attr);
    EXPECT_EQ(screen().cell(row, esc + 3).attr, screen().cell(row, esc - 1).attr);
    // The shadow: the characters stay, their attribute is 01.
    EXPECT_EQ(screen().cell(22, 9), (Cell{before[21][8].ch, kShadowAttr}));
    EXPECT_EQ(screen().cell(6, 73), (Cell{before[5][72].ch, kShadowAttr}));
    EXPECT_EQ(screen().cell(22, 8), before[21][7]);
    EXPECT_EQ(screen().cell(5, 73), before[4][72]);
  });
  keys_.ProbeBefore(2, [&] {  // the index, in two columns
    EXPECT_NE(screen().RowText(5).find("Help Index"), std::string::npos);
    const std::string row = screen().RowText(6);
    EXPECT_EQ(row.substr(8, 12), "Help on Help");
    EXPECT_EQ(row.substr(39, 16), "Hub Phone Number");
    EXPECT_EQ(screen().RowText(19).substr(39, 27), "Upgrade or New Installation");
  });
  keys_.ProbeBefore(4, [&] {  // the index starts at the topic shown; Down and Enter
    EXPECT_NE(screen().RowText(5).find(" Hub Phone Number "), std::string::npos);
  });
  // Probe numbers count these keys: 1 is F1, 2 Down, 3 Enter and 4 ESC. A single ESC closes the
  // help altogether, although the index was visited in between.
  EXPECT_EQ(Run(Cat({kF1, install_test::kDown, "\r", kEsc}), [&] { kit_.ShowHelp(14); }), 0);
  for (int r = 1; r <= 25; ++r) {
    for (int c = 1; c <= 80; ++c) {
      ASSERT_EQ(screen().cell(r, c), before[r - 1][c - 1]) << r << "," << c;
    }
  }
  EXPECT_EQ(screen().cursor_row(), 4);
  EXPECT_EQ(screen().cursor_col(), 3);
}

TEST_F(KitTest, LongTopicScrolls) {
  keys_.ProbeBefore(2, [&] {
    // This probe runs once PgDn has been handled. In the frame measured above, row 20 is the last
    // text line over the bottom border.
    EXPECT_NE(screen().RowText(20).find("book."), std::string::npos) << screen().RowText(20);
  });
  EXPECT_EQ(Run(Cat({kPgDn, kEsc}), [&] { kit_.ShowHelp(26); }), 0);
}

}  // namespace
}  // namespace qp::form
