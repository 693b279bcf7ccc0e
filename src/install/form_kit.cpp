#include "install/form_kit.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include "install/help_texts.h"
#include "platform/coding.h"
#include "platform/keyboard.h"
#include "platform/runtime.h"
#include "platform/screen.h"

namespace qp::form {
namespace {

// An absolute screen position counted from 1, row first. GotoXY takes the column first and counts
// from the window's corner, so positions go through MoveTo.
struct Pos {
  int row = 1;
  int col = 1;
};

// Covers the codes 0 to 31 only. Code 127 is not among them, which is why the editors test for it
// by hand, and codes from 128 up count as ordinary characters.
bool IsControl(uint8_t c) { return c < 32; }

// How a character stands in a field: a control character as its letter.
uint8_t Shown(uint8_t c) { return IsControl(c) ? static_cast<uint8_t>(c + 64) : c; }

// A text as a field shows it (Shown): not the outside-text rule of
// common/dos_names.h's PrintableText.
std::string FieldText(std::string_view text) {
  std::string out;
  for (char c : text) out.push_back(static_cast<char>(Shown(static_cast<uint8_t>(c))));
  return out;
}

// An entry field on the screen: where it starts, how many characters it
// takes and how many columns show them.
struct Field {
  // The first column behind the prompt, as an absolute position.
  Pos at;
  // Limits typing only; a value that is already longer is kept until the user shortens it.
  size_t max_length = 0;
  // May be smaller than the text, which then scrolls sideways inside these columns.
  size_t width = 0;
};

// Tells why the key loop stopped. The text edited so far stays with the caller in all three cases,
// so the edit can be taken up again.
enum class EditEnd { kAccept, kEscape, kHelp };

// What a key asks of a field: the line editor and the phone picture read the
// keys alike (Backspace as BS or DEL).
enum class FieldKey {
  kOther,
  kHelp,
  kAccept,
  kEscape,
  kLeft,
  kRight,
  kHome,
  kEnd,
  kDelete,
  kInsert,
  kBackspace,
  kCharacter,
};

FieldKey FieldKeyOf(const Key& k) {
  if (!k.extended()) {
    if (k.ch == keys::kEnter) return FieldKey::kAccept;
    if (k.ch == keys::kEsc) return FieldKey::kEscape;
    if (k.ch == keys::kBackspace || k.ch == 127) return FieldKey::kBackspace;
    return FieldKey::kCharacter;
  }
  switch (k.scan) {
    case keys::kF1:
      return FieldKey::kHelp;
    case keys::kLeft:
      return FieldKey::kLeft;
    case keys::kRight:
      return FieldKey::kRight;
    case keys::kHome:
      return FieldKey::kHome;
    case keys::kEnd:
      return FieldKey::kEnd;
    case keys::kDel:
      return FieldKey::kDelete;
    case keys::kIns:
      return FieldKey::kInsert;
    default:
      return FieldKey::kOther;
  }
}

// The end of the edit a key makes: F1 (its first user command), Enter, Esc.
std::optional<EditEnd> EndOf(FieldKey key) {
  switch (key) {
    case FieldKey::kHelp:
      return EditEnd::kHelp;
    case FieldKey::kAccept:
      return EditEnd::kAccept;
    case FieldKey::kEscape:
      return EditEnd::kEscape;
    default:
      return std::nullopt;
  }
}

// Moves *cursor over the positions 0..last as the cursor keys do; false for
// any other key.
bool MoveCursor(FieldKey key, size_t last, size_t* cursor) {
  switch (key) {
    case FieldKey::kLeft:
      if (*cursor > 0) --*cursor;
      return true;
    case FieldKey::kRight:
      if (*cursor < last) ++*cursor;
      return true;
    case FieldKey::kHome:
      *cursor = 0;
      return true;
    case FieldKey::kEnd:
      *cursor = last;
      return true;
    default:
      return false;
  }
}

// Needed although typing refuses control characters, because the value a field starts with may
// already contain some.
bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return IsControl(static_cast<uint8_t>(c)); });
}

// ---- the help window ---------------------------------------------------------

constexpr int kHelpLeft = 7;
constexpr int kHelpRight = 72;  // 66 columns with the frame
constexpr int kHelpTop = 5;
// Text occupies the rows strictly between top and bottom, 6 to 20, which makes 21 - 5 - 1 = 15
// rows.
constexpr int kHelpBottom = 21;
constexpr int kHelpTextCol = 9;
constexpr int kHelpTextRows = kHelpBottom - kHelpTop - 1;
constexpr uint8_t kFrameAttr = 0x1F;
constexpr uint8_t kHelpAttr = 0x1B;
// Indexed by the level stored for each character of a help line, so levels must stay within 0 to
// 3; level 0 is the plain text colour.
constexpr std::array<uint8_t, 4> kLevelAttr = {kHelpAttr, 0x1E, 0x1F, 0x1A};
constexpr uint8_t kSelectedAttr = 0x71;
// Rounds up, so with an odd number of topics the left column holds one more: 25 topics give 13
// rows. The index does not scroll and has 15 rows, so it can show 30 topics at most.
constexpr int kIndexRows = (kHelpTopicCount + 1) / 2;
// Two columns of 31 run from column 9 to 70, inside the frame's inner columns 8 to 71. A left
// title longer than 31 characters is cut.
constexpr int kIndexColumnWidth = 31;

// Fills the left column first. If there are 13 index rows, topic 15 has i = 14 and lands on the
// second row of the right column, row 7, column 40.
Pos IndexPos(int topic) {
  const int i = topic - 1;
  return {kHelpTop + 1 + i % kIndexRows, kHelpTextCol + (i / kIndexRows) * kIndexColumnWidth};
}

// A number as the number editor takes it: blanks around it, a "-" only when
// negative numbers are allowed, then digits. False when it is none.
bool ParseNumber(std::string_view text, bool is_signed, long long* value) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  bool negative = false;
  if (is_signed && !text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  // With at most 9 characters left the value cannot exceed 999,999,999, so it fits a 32-bit int
  // and EditNumber can narrow it without loss.
  if (text.empty() || text.size() > 9) return false;
  long long v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The pointer test refuses a number followed by something else: "12a" converts to 12 but stops
  // before the end.
  if (ec != std::errc() || ptr != text.data() + text.size()) return false;
  *value = negative ? -v : v;
  return true;
}

// Maps the ten digit slots to their places in the picture, leaving out the literals at 0, 4 and 8.
// Slot 3 is character 5, so moving on from slot 2 jumps over the bracket.
constexpr std::array<size_t, 10> kPhoneDigits = {1, 2, 3, 5, 6, 7, 9, 10, 11, 12};

bool HasPictureLiterals(std::string_view t) {
  // The length is tested first, which makes the fixed positions after it valid.
  return t.size() == kPhonePicture.size() && t[0] == '(' && t[4] == ')' && t[8] == '-';
}

// The screen under the window and its shadow, put back when help closes.
class SavedArea final {
 public:
  SavedArea(Screen& screen, int top, int left, int bottom, int right)
      : screen_(screen), top_(top), left_(left), bottom_(bottom), right_(right) {
    for (int r = top; r <= bottom; ++r) {
      for (int c = left; c <= right; ++c) cells_.push_back(screen_.cell(r, c));
    }
  }
  void Restore() const {
    size_t i = 0;
    for (int r = top_; r <= bottom_; ++r) {
      for (int c = left_; c <= right_; ++c, ++i) {
        screen_.Fill(r, c, r, c, cells_[i].ch, cells_[i].attr);
      }
    }
  }

 private:
  Screen& screen_;
  int top_, left_, bottom_, right_;
  std::vector<Cell> cells_;
};

// The kit at work on one screen and keyboard.
class Form final {
 public:
  Form(Screen& screen, Keyboard& keyboard) : screen_(screen), keyboard_(keyboard) {}

  Screen& Scr() { return screen_; }

  Key NextKey() {
    Scr().Flush();
    return keyboard_.ReadKey();
  }

  // A cell written without teletype or direct-write output: the terminal shows
  // it from the cell model, the plain renderer skips it.
  void PutCell(int row, int col, uint8_t ch, uint8_t attr) {
    Scr().Fill(row, col, row, col, ch, attr);
  }

  void Beep() { Scr().Write("\a"); }

  Pos CursorPos() { return {Scr().cursor_row(), Scr().cursor_col()}; }

  void MoveTo(Pos p) {
    Scr().GotoXY(p.col - Scr().window_left() + 1, p.row - Scr().window_top() + 1);
  }

  // Writes the prompt at `start` and places the field after it. The field is
  // as wide as max_length, or as `value_length` when the value it starts with
  // is longer (a value the program lengthened, such as a dial prefix), so that
  // the whole value shows.
  Field ShowPrompt(Pos start, std::string_view prompt, size_t max_length, size_t value_length = 0) {
    MoveTo(start);
    Scr().set_text_attr(kPromptAttr);
    Scr().Write(prompt);
    Field f;
    f.at = CursorPos();
    f.max_length = max_length;
    // Leave a column for the cursor after a full field.
    const int room = Scr().window_right() - f.at.col;
    f.width = std::clamp<size_t>(std::max(max_length, value_length), 1,
                                 static_cast<size_t>(std::max(room, 1)));
    return f;
  }

  // Leaves the field: its final text as teletype output, the rest of the line
  // cleared, the cursor on the next line.
  void EndField(const Field& f, std::string_view shown_text) {
    MoveTo(f.at);
    Scr().set_text_attr(kTextAttr);
    Scr().Write(shown_text);
    Scr().set_text_attr(kPromptAttr);
    Scr().ClrEol();
    Scr().WriteLine();
    Scr().set_cursor_shape(CursorShape::kNormal);
  }

  void DrawText(const Field& f, std::string_view text, size_t offset) {
    for (size_t i = 0; i < f.width; ++i) {
      const int col = f.at.col + static_cast<int>(i);
      const size_t at = offset + i;
      if (at < text.size()) {
        const auto c = static_cast<uint8_t>(text[at]);
        PutCell(f.at.row, col, Shown(c), IsControl(c) ? kControlAttr : kTextAttr);
      } else {
        PutCell(f.at.row, col, '_', kTextAttr);
      }
    }
  }

  // The kit's line editor: insert mode (Ins toggles), cursor keys, Home/End,
  // Backspace/Delete; F1 is its first user command and ends the edit.
  EditEnd EditLine(const Field& f, std::string* text, size_t* cursor, const TextRules& rules) {
    bool insert = true;
    size_t offset = 0;
    for (;;) {
      *cursor = std::min(*cursor, text->size());
      if (*cursor < offset) offset = *cursor;
      if (*cursor > offset + f.width) offset = *cursor - f.width;
      DrawText(f, *text, offset);
      MoveTo({f.at.row, f.at.col + static_cast<int>(*cursor - offset)});
      Scr().set_cursor_shape(insert ? CursorShape::kNormal : CursorShape::kBlock);
      const Key k = NextKey();
      const FieldKey key = FieldKeyOf(k);
      if (const auto end = EndOf(key)) return *end;
      if (MoveCursor(key, text->size(), cursor)) continue;
      if (key == FieldKey::kDelete) {
        if (*cursor < text->size()) text->erase(*cursor, 1);
        continue;
      }
      if (key == FieldKey::kInsert) {
        insert = !insert;
        continue;
      }
      if (key == FieldKey::kBackspace) {
        if (*cursor > 0) text->erase(--*cursor, 1);
        continue;
      }
      if (key != FieldKey::kCharacter) continue;
      uint8_t c = k.ch;
      // Tab and the other control keys cannot be part of a value: refused as
      // typed, so that Enter never meets a text it must refuse.
      if (IsControl(c)) {
        Beep();
        continue;
      }
      if (rules.upper) c = static_cast<uint8_t>(UpperCase(static_cast<char>(c)));
      if (rules.digits_only && (c < '0' || c > '9')) {
        Beep();
        continue;
      }
      if (insert || *cursor == text->size()) {
        if (text->size() >= f.max_length) {
          Beep();
          continue;
        }
        text->insert(*cursor, 1, static_cast<char>(c));
      } else {
        (*text)[*cursor] = static_cast<char>(c);
      }
      ++*cursor;
    }
  }

  void DrawFrame(std::string_view title, std::string_view footer) {
    for (int r = kHelpTop; r <= kHelpBottom; ++r) {
      for (int c = kHelpLeft; c <= kHelpRight; ++c) {
        uint8_t ch = ' ';
        const bool top = r == kHelpTop, bottom = r == kHelpBottom;
        const bool left = c == kHelpLeft, right = c == kHelpRight;
        if ((top || bottom) && (left || right)) {
          ch = top ? (left ? 0xC9 : 0xBB) : (left ? 0xC8 : 0xBC);
        } else if (top || bottom) {
          ch = 0xCD;
        } else if (left || right) {
          ch = 0xBA;
        }
        PutCell(r, c, ch, left || right || top || bottom ? kFrameAttr : kHelpAttr);
      }
    }
    // The shadow: two columns to the right, one row below.
    for (int r = kHelpTop + 1; r <= kHelpBottom + 1; ++r) {
      for (int c = kHelpRight + 1; c <= kHelpRight + 2; ++c) {
        PutCell(r, c, Scr().cell(r, c).ch, kShadowAttr);
      }
    }
    for (int c = kHelpLeft + 2; c <= kHelpRight; ++c) {
      PutCell(kHelpBottom + 1, c, Scr().cell(kHelpBottom + 1, c).ch, kShadowAttr);
    }
    const int width = kHelpRight - kHelpLeft + 1;
    const std::string head = " " + std::string(title) + " ";
    Scr().WriteAt(kHelpTop, kHelpLeft + (width - static_cast<int>(head.size())) / 2, head,
                  kFrameAttr);
    const std::string foot = " " + std::string(footer) + " ";
    for (size_t i = 0; i < foot.size(); ++i) {
      PutCell(kHelpBottom, kHelpRight - 2 - static_cast<int>(foot.size()) + static_cast<int>(i),
              static_cast<uint8_t>(foot[i]), kFrameAttr);
    }
  }

  void ClearHelpText() {
    for (int r = kHelpTop + 1; r < kHelpBottom; ++r) {
      for (int c = kHelpLeft + 1; c < kHelpRight; ++c) PutCell(r, c, ' ', kHelpAttr);
    }
  }

  // Shows lines first..first+rows of a topic.
  void DrawTopicText(const std::vector<HelpLine>& lines, size_t first) {
    ClearHelpText();
    for (int i = 0; i < kHelpTextRows && first + i < lines.size(); ++i) {
      const HelpLine& line = lines[first + i];
      const int row = kHelpTop + 1 + i;
      Scr().WriteAt(row, kHelpTextCol, line.text, kHelpAttr);
      for (size_t k = 0; k < line.text.size(); ++k) {
        if (line.level[k] != 0) {
          PutCell(row, kHelpTextCol + static_cast<int>(k), static_cast<uint8_t>(line.text[k]),
                  kLevelAttr[line.level[k]]);
        }
      }
    }
  }

  // Shows an index entry selected or not, by the attribute of its title cells.
  void MarkIndexEntry(int topic, uint8_t attr) {
    const Pos p = IndexPos(topic);
    const int length = static_cast<int>(GetHelpTopic(topic).title.size());
    for (int i = 0; i < length; ++i)
      PutCell(p.row, p.col + i, Scr().cell(p.row, p.col + i).ch, attr);
  }

  // The topic index in two columns; returns the chosen topic, or 0 for ESC.
  int ChooseTopic(int current) {
    DrawFrame("Help Index", "Enter Show  Esc Back");
    ClearHelpText();
    for (int r = 0; r < kIndexRows; ++r) {
      std::string row_text;
      for (int column = 0; column < 2; ++column) {
        const int topic = 1 + r + column * kIndexRows;
        if (topic > kHelpTopicCount) break;
        std::string title(GetHelpTopic(topic).title);
        if (column == 0) title.resize(kIndexColumnWidth, ' ');
        row_text += title;
      }
      Scr().WriteAt(kHelpTop + 1 + r, kHelpTextCol, row_text, kHelpAttr);
    }
    int selected = current;
    for (;;) {
      MarkIndexEntry(selected, kSelectedAttr);
      const Pos p = IndexPos(selected);
      MoveTo(p);
      const Key k = NextKey();
      MarkIndexEntry(selected, kHelpAttr);
      if (!k.extended()) {
        if (k.ch == keys::kEnter) return selected;
        if (k.ch == keys::kEsc) return 0;
        continue;
      }
      switch (k.scan) {
        case keys::kUp:
          if (selected > 1) --selected;
          break;
        case keys::kDown:
          if (selected < kHelpTopicCount) ++selected;
          break;
        case keys::kLeft:
          if (selected > kIndexRows) selected -= kIndexRows;
          break;
        case keys::kRight:
          if (selected + kIndexRows <= kHelpTopicCount) selected += kIndexRows;
          break;
        case keys::kHome:
          selected = 1;
          break;
        case keys::kEnd:
          selected = kHelpTopicCount;
          break;
        default:
          break;
      }
    }
  }

  void ShowHelp(int topic) {
    if (topic < 1 || topic > kHelpTopicCount) return;
    Screen& s = Scr();
    const Pos cursor = CursorPos();
    const uint8_t attr = s.text_attr();
    const CursorShape shape = s.cursor_shape();
    const SavedArea saved(s, kHelpTop, kHelpLeft, kHelpBottom + 1, kHelpRight + 2);
    s.set_cursor_shape(CursorShape::kHidden);

    int shown = topic;
    bool redraw_frame = true;
    std::vector<HelpLine> lines = LayOutHelpTopic(shown);
    size_t first = 0;
    // The text is drawn again only when it moved (a piped run prints each draw).
    constexpr size_t kNotDrawn = static_cast<size_t>(-1);
    size_t drawn_first = kNotDrawn;
    for (;;) {
      if (redraw_frame) {
        DrawFrame(GetHelpTopic(shown).title, "F1 Index  PgUp PgDn  Esc Close");
        redraw_frame = false;
        drawn_first = kNotDrawn;
      }
      if (first != drawn_first) {
        DrawTopicText(lines, first);
        drawn_first = first;
      }
      const size_t last_first = lines.size() > kHelpTextRows ? lines.size() - kHelpTextRows : 0;
      const Key k = NextKey();
      if (!k.extended()) {
        if (k.ch == keys::kEsc) break;
        continue;
      }
      switch (k.scan) {
        case keys::kF1: {
          s.set_cursor_shape(CursorShape::kNormal);
          const int chosen = ChooseTopic(shown);
          s.set_cursor_shape(CursorShape::kHidden);
          if (chosen != 0) {
            shown = chosen;
            lines = LayOutHelpTopic(shown);
            first = 0;
          }
          redraw_frame = true;
          break;
        }
        case keys::kUp:
          if (first > 0) --first;
          break;
        case keys::kDown:
          if (first < last_first) ++first;
          break;
        case keys::kPgUp:
          first = first > kHelpTextRows ? first - kHelpTextRows : 0;
          break;
        case keys::kPgDn:
          first = std::min(first + kHelpTextRows, last_first);
          break;
        case keys::kHome:
          first = 0;
          break;
        case keys::kEnd:
          first = last_first;
          break;
        default:
          break;
      }
    }
    saved.Restore();
    s.set_text_attr(attr);
    s.set_cursor_shape(shape);
    MoveTo(cursor);
  }

  bool AskYesNo(std::string_view prompt, char default_letter, int help_topic,
                bool echo_answer = false) {
    Screen& s = Scr();
    const Pos start = CursorPos();
    const std::string question = std::string(prompt) + " [" + std::string(1, default_letter) + "] ";
    for (;;) {
      MoveTo(start);
      s.set_text_attr(kPromptAttr);
      s.ClrEol();
      s.Write(question);
      Key k = NextKey();
      while (k.extended() && k.scan == keys::kF1 &&
             (help_topic < 1 || help_topic > kHelpTopicCount)) {
        k = NextKey();  // no help on this question: F1 does nothing
      }
      if (k.extended() && k.scan == keys::kF1) {
        ShowHelp(help_topic);
        continue;
      }
      const uint8_t letter = k.ch == keys::kEnter ? static_cast<uint8_t>(default_letter) : k.ch;
      const bool yes = letter == 'Y' || letter == 'y';
      if (echo_answer) {
        s.set_text_attr(kTextAttr);
        s.Write(yes ? "Y" : "N");
        s.set_text_attr(kPromptAttr);
      }
      s.WriteLine();
      return yes;
    }
  }

  void AskAbort() {
    if (!AskYesNo("Abort installation? ", 'N', 24)) return;
    Screen& s = Scr();
    s.set_text_attr(kPromptAttr);
    s.ClearWindow();
    s.WriteLine("Installation aborted!");
    Halt(99);
  }

  // Serves F1 (the field's help; topic 0 has none) and Esc (the abort question)
  // at the end of an edit; the field is drawn again afterwards. False for Enter.
  bool ServeFieldCommand(EditEnd end, std::string_view prompt, size_t max_length, int help_topic,
                         const std::string& work, Pos* start, Field* f) {
    if (end == EditEnd::kHelp) {
      if (help_topic != 0) {
        ShowHelp(help_topic);
        *f = ShowPrompt(*start, prompt, max_length, work.size());
      }
      return true;
    }
    if (end == EditEnd::kEscape) {
      EndField(*f, FieldText(work));
      AskAbort();
      *start = CursorPos();
      *f = ShowPrompt(*start, prompt, max_length, work.size());
      return true;
    }
    return false;
  }

  void EditText(std::string_view prompt, size_t max_length, std::string* text, int help_topic,
                TextRules rules) {
    // The value is kept whole even when it is longer than the field takes
    // typed characters: editing may shorten it, typing cannot lengthen it.
    std::string work = *text;
    size_t cursor = work.size();
    Pos start = CursorPos();
    Field f = ShowPrompt(start, prompt, max_length, work.size());
    for (;;) {
      const EditEnd end = EditLine(f, &work, &cursor, rules);
      if (ServeFieldCommand(end, prompt, max_length, help_topic, work, &start, &f)) continue;
      if (work.empty()) continue;  // required: the cursor stays in the field
      if (HasControl(work)) {
        Beep();
        continue;
      }
      EndField(f, work);
      *text = work;
      return;
    }
  }

  void EditNumber(std::string_view prompt, int width, int low, int high, int* number,
                  int help_topic) {
    const size_t max_length = static_cast<size_t>(std::max(width, 1));
    std::string work = std::to_string(*number);
    if (work.size() > max_length) work.clear();
    size_t cursor = work.size();
    Pos start = CursorPos();
    Field f = ShowPrompt(start, prompt, max_length);
    for (;;) {
      const EditEnd end = EditLine(f, &work, &cursor, TextRules{});
      if (ServeFieldCommand(end, prompt, max_length, help_topic, work, &start, &f)) continue;
      long long value = 0;
      if (ParseNumber(work, low < 0, &value) && value >= low && value <= high) {
        const std::string shown = std::to_string(value);
        EndField(f, shown);
        *number = static_cast<int>(value);
        return;
      }
      if (prompt.size() + max_length > 31) {
        // The message stands on the field's line until a key is pressed.
        Screen& s = Scr();
        const SavedArea line(s, f.at.row, s.window_left(), f.at.row, s.window_right());
        const std::string message = "Invalid number. Press any key...";
        s.WriteAt(f.at.row, s.window_left(), message, kTextAttr);
        for (int c = s.window_left() + static_cast<int>(message.size()); c <= s.window_right();
             ++c) {
          PutCell(f.at.row, c, ' ', kPromptAttr);
        }
        NextKey();
        line.Restore();
        f = ShowPrompt(start, prompt, max_length);
      } else {
        Beep();
      }
    }
  }

  void DrawPhone(const Field& f, std::string_view phone) {
    for (size_t i = 0; i < phone.size(); ++i) {
      const auto c = static_cast<uint8_t>(phone[i]);
      PutCell(f.at.row, f.at.col + static_cast<int>(i), c == ' ' ? '_' : c, kTextAttr);
    }
  }

  EditEnd EditPicture(const Field& f, std::string* phone, size_t* slot) {
    for (;;) {
      DrawPhone(f, *phone);
      MoveTo({f.at.row, f.at.col + static_cast<int>(kPhoneDigits[*slot])});
      const Key k = NextKey();
      const FieldKey key = FieldKeyOf(k);
      if (const auto end = EndOf(key)) return *end;
      if (MoveCursor(key, kPhoneDigits.size() - 1, slot)) continue;
      if (key == FieldKey::kDelete) {
        (*phone)[kPhoneDigits[*slot]] = ' ';
        continue;
      }
      if (key == FieldKey::kBackspace) {
        if (*slot > 0) --*slot;
        (*phone)[kPhoneDigits[*slot]] = ' ';
        continue;
      }
      if (key != FieldKey::kCharacter) continue;
      const uint8_t c = k.ch;
      if ((c < '0' || c > '9') && c != ' ') {
        Beep();
        continue;
      }
      (*phone)[kPhoneDigits[*slot]] = static_cast<char>(c);
      if (*slot + 1 < kPhoneDigits.size()) ++*slot;
    }
  }

  void EditPhone(std::string_view prompt, std::string* text, int help_topic) {
    std::string work = PhoneInPicture(*text);
    size_t slot = 0;
    Pos start = CursorPos();
    Field f = ShowPrompt(start, prompt, kPhonePicture.size());
    for (;;) {
      const EditEnd end = EditPicture(f, &work, &slot);
      if (end == EditEnd::kHelp) {
        if (help_topic < 1 || help_topic > kHelpTopicCount) continue;
        ShowHelp(help_topic);
        f = ShowPrompt(start, prompt, kPhonePicture.size());
        continue;
      }
      if (!PhoneGroupsFilled(work)) continue;
      if (end == EditEnd::kEscape) {
        EndField(f, work);
        AskAbort();
        start = CursorPos();
        f = ShowPrompt(start, prompt, kPhonePicture.size());
        continue;
      }
      EndField(f, work);
      *text = work;
      return;
    }
  }

 private:
  Screen& screen_;
  Keyboard& keyboard_;
};

}  // namespace

std::string PhoneInPicture(std::string_view text) {
  std::string phone(kPhonePicture);
  for (size_t p : kPhoneDigits) phone[p] = ' ';
  // Text already in the picture is copied by position, so its gaps survive: "(   )555-1234" keeps
  // its empty area code. Taken in digit order it would turn into "(555)123-4   ".
  if (HasPictureLiterals(text)) {
    for (size_t p : kPhoneDigits) {
      if (text[p] >= '0' && text[p] <= '9') phone[p] = text[p];
    }
    return phone;
  }
  // Any other text gives its digits in order, and everything else is dropped: "800.555.0100"
  // becomes "(800)555-0100". Missing digits stay blank at the end, and digits after the tenth are
  // ignored.
  size_t slot = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9' && slot < kPhoneDigits.size()) phone[kPhoneDigits[slot++]] = c;
  }
  return phone;
}

bool PhoneGroupsFilled(std::string_view phone) {
  // Shorter text would be read past its end by the fixed positions below.
  if (phone.size() < kPhonePicture.size()) return false;
  auto filled = [&](size_t from, size_t to) {
    for (size_t i = from; i <= to; ++i) {
      if (phone[i] != ' ') return true;
    }
    return false;
  };
  // One character that is not blank is enough for a group; the groups need not be complete.
  return filled(1, 3) && filled(5, 7) && filled(9, 12);
}

FormKit::FormKit(Screen& screen, Keyboard& keyboard) : screen_(screen), keyboard_(keyboard) {}

void FormKit::EditText(std::string_view prompt, size_t max_length, std::string* text,
                       int help_topic, TextRules rules) {
  Form(screen_, keyboard_).EditText(prompt, max_length, text, help_topic, rules);
}

void FormKit::EditNumber(std::string_view prompt, int width, int low, int high, int* number,
                         int help_topic) {
  Form(screen_, keyboard_).EditNumber(prompt, width, low, high, number, help_topic);
}

void FormKit::EditPhone(std::string_view prompt, std::string* text, int help_topic) {
  Form(screen_, keyboard_).EditPhone(prompt, text, help_topic);
}

bool FormKit::AskYesNo(std::string_view prompt, char default_letter, int help_topic,
                       bool echo_answer) {
  return Form(screen_, keyboard_).AskYesNo(prompt, default_letter, help_topic, echo_answer);
}

void FormKit::AskAbort() { Form(screen_, keyboard_).AskAbort(); }

void FormKit::ShowHelp(int topic) { Form(screen_, keyboard_).ShowHelp(topic); }

}  // namespace qp::form
