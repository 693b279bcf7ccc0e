// Install's form kit on a screen and keyboard (the program's, from its
// platform): line editor, the
// field operations (text, number, phone picture, yes/no), the abort question
// and the framed help window with its topic index. Prompts and accepted
// answers go out as teletype text, so a piped run shows "prompt answer" lines;
// fields being edited, frames and shadows are screen cells only (Fill), which
// the plain renderer does not print.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/keyboard.h"
#include "platform/screen.h"

namespace qp::form {

inline constexpr uint8_t kPromptAttr = 0x03;   // cyan on black
inline constexpr uint8_t kTextAttr = 0x0E;     // yellow
inline constexpr uint8_t kControlAttr = 0x0C;  // light red: control characters
inline constexpr uint8_t kShadowAttr = 0x01;

struct TextRules {
  bool upper = false;        // letters turned into upper case as they are typed
  bool digits_only = false;  // only 0-9 are taken
};

inline constexpr std::string_view kPhonePicture = "(999)999-9999";

// The form's fields and questions on one screen and keyboard.
// REQUIRES: the screen and the keyboard outlive the kit.
class FormKit final {
 public:
  FormKit(Screen& screen, Keyboard& keyboard);

  // Edits a required text of at most max_length typed characters; a longer
  // value given in *text is shown and kept whole. Control keys (Tab among them)
  // are refused with a beep as they are typed. F1 shows the help topic (0: none)
  // and edits again; ESC asks the abort question. Enter on an empty field, or on
  // a given text holding control characters, stays in the field.
  void EditText(std::string_view prompt, size_t max_length, std::string* text, int help_topic,
                TextRules rules = {});

  // Edits a number in low..high (signed when low < 0) in a field of `width`
  // columns. A value that is not a number or is out of range is refused with
  // "Invalid number. Press any key..." when prompt and field are wider than 31
  // columns, else with a beep, and edited again.
  void EditNumber(std::string_view prompt, int width, int low, int high, int* number,
                  int help_topic);

  // Edits a phone number in the picture "(999)999-9999": the 9 positions take
  // digits (or a blank), the others are fixed. The field is left only when each
  // digit group holds a digit; only then does ESC ask the abort question.
  void EditPhone(std::string_view prompt, std::string* text, int help_topic);

  // Writes the prompt, " [", the default letter and "] " and waits for one key:
  // Enter takes the default, F1 shows the help and asks again; yes exactly when
  // the letter is "Y" in any case. With echo_answer the answer ("Y" or "N") is
  // written before the line ends.
  bool AskYesNo(std::string_view prompt, char default_letter, int help_topic,
                bool echo_answer = false);

  // "Abort installation? " [N]: on yes clears the window, shows
  // "Installation aborted!" and halts with 99; on no returns.
  void AskAbort();

  // The framed help window (column 7, rows 5 to 21, 66 columns, shadow) showing
  // a topic; F1 in it opens the topic index, ESC closes it. The screen under the
  // window and the cursor are restored. Topic 0 shows nothing.
  void ShowHelp(int topic);

 private:
  Screen& screen_;
  Keyboard& keyboard_;
};

// The value of a phone text laid into the picture: a text that already has
// the picture's fixed characters is kept, any other gives its digits in order.
std::string PhoneInPicture(std::string_view text);
// True when each of the three digit groups holds a character that is not blank.
bool PhoneGroupsFilled(std::string_view phone);

}  // namespace qp::form
