// Shared pieces of Install's tests: a keyboard that lets a test look at the screen
// just before a chosen key is read, and the key script of a whole form pass.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "install/install_settings.h"
#include "platform/keyboard.h"

namespace qp::install_test {

// Key texts as piped input gives them.
inline constexpr std::string_view kF1 = "\x1bOP";
inline constexpr std::string_view kEsc = "\x1b";
inline constexpr std::string_view kDown = "\x1b[B";
inline constexpr std::string_view kHome = "\x1b[H";

// Scripted keys with probes: probe(n) runs just before the n-th key (1-based)
// is handed out, so a test sees the screen as the operator would.
class ProbeKeyboard final : public Keyboard {
 public:
  void PushText(std::string_view text) { keys_.PushText(text); }
  void ProbeBefore(int key_number, std::function<void()> probe) {
    probes_[key_number] = std::move(probe);
  }
  bool KeyPressed() override { return keys_.KeyPressed(); }
  Key ReadKey() override;
  int keys_read() const { return read_; }

 private:
  ScriptedKeyboard keys_;
  std::map<int, std::function<void()>> probes_;
  int read_ = 0;
};

// The answers of one pass of the form for a new, non-WAM node, in the order
// the form asks them.
struct Answer {
  std::string field;
  std::string keys;
};
std::vector<Answer> FreshAnswers();
// The answers with one field's keys replaced.
std::vector<Answer> With(std::vector<Answer> answers, std::string_view field, std::string keys);
std::string Script(const std::vector<Answer>& answers);
// Number of keys the answers up to (not including) `field` take.
int KeysBefore(const std::vector<Answer>& answers, std::string_view field);

// What FreshAnswers leads to (CurrentDir and the like aside).
InstallSettings FreshSettings();

}  // namespace qp::install_test
