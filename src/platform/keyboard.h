// Key sources: the terminal (raw mode, extended keys as PC scan codes), the
// bytes of standard input when it is not a terminal (CR = Enter, ESC = Esc,
// ESC O P = F1), and scripted keys for tests. A key awaited after the end of
// piped or scripted input shows "Input ended." and halts with exit code 99.
#pragma once

#include <cstdint>
#include <deque>
#include <string_view>

namespace qp {

// A key as the PC BIOS gives it: an ASCII character, or ch 0 and a scan code.
struct Key {
  uint8_t ch = 0;
  uint8_t scan = 0;
  bool extended() const { return ch == 0; }
  bool operator==(const Key&) const = default;
};

namespace keys {
inline constexpr uint8_t kEnter = 13;
inline constexpr uint8_t kEsc = 27;
inline constexpr uint8_t kBackspace = 8;
inline constexpr uint8_t kTab = 9;
// Scan codes of extended keys.
inline constexpr uint8_t kF1 = 0x3B;
inline constexpr uint8_t kF2 = 0x3C;
inline constexpr uint8_t kF10 = 0x44;
inline constexpr uint8_t kHome = 0x47;
inline constexpr uint8_t kUp = 0x48;
inline constexpr uint8_t kPgUp = 0x49;
inline constexpr uint8_t kLeft = 0x4B;
inline constexpr uint8_t kRight = 0x4D;
inline constexpr uint8_t kEnd = 0x4F;
inline constexpr uint8_t kDown = 0x50;
inline constexpr uint8_t kPgDn = 0x51;
inline constexpr uint8_t kIns = 0x52;
inline constexpr uint8_t kDel = 0x53;
inline constexpr Key Char(uint8_t c) { return Key{c, 0}; }
inline constexpr Key Extended(uint8_t scan) { return Key{0, scan}; }
}  // namespace keys

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // True when a key waits; never blocks.
  virtual bool KeyPressed() = 0;
  // Waits for the next key, giving the processor away.
  virtual Key ReadKey() = 0;
};

// The host keyboard: the terminal when stdin is one, else stdin's bytes.
Keyboard& HostKeyboard();

// Keys queued by a test. Reading past the last key behaves as the end of
// piped input.
class ScriptedKeyboard final : public Keyboard {
 public:
  void Push(Key k) { keys_.push_back(k); }
  // Pushes the bytes of `text` as keys, translated as piped input is.
  void PushText(std::string_view text);
  bool KeyPressed() override { return !keys_.empty(); }
  Key ReadKey() override;
  size_t pending() const { return keys_.size(); }

 private:
  std::deque<Key> keys_;
};

// Shows "Input ended." and halts with 99 (the end of piped or scripted keys).
[[noreturn]] void InputEnded();

// Around a child program: the terminal's own modes while it runs, raw mode
// again afterwards. No-ops when the keyboard is not a terminal.
void SuspendTerminalKeyboard();
void ResumeTerminalKeyboard();
// Puts the terminal back into the modes it had at start. Async-signal-safe.
void RestoreTerminalModes();

// Decodes the next key from bytes as they come from a keyboard: CR (or a LF
// not after a CR) = Enter, DEL = Backspace, ESC sequences of common terminals
// = extended keys (ESC O P = F1). `complete` says no more bytes will follow
// soon, so a lone ESC is Esc. `after_cr` carries the CR LF state across calls.
enum class DecodeStatus { kKey, kSkipped, kNeedMore };
DecodeStatus DecodeKey(std::string_view bytes, bool complete, bool* after_cr, Key* key,
                       size_t* used);

}  // namespace qp
