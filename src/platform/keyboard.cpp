#include "platform/keyboard.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/clock.h"
#include "platform/platform.h"
#include "platform/runtime.h"

namespace qp {
namespace {

using keys::Extended;

// A lone ESC is the Esc key when nothing follows within this pause.
constexpr int kEscapePauseMs = 50;
// Input kept in memory before we stop taking more from the descriptor.
constexpr size_t kMaxBuffered = 64 * 1024;

// Final bytes of ESC [ <n> ~ sequences.
Key TildeKey(int n) {
  switch (n) {
    case 1:
    case 7:
      return Extended(keys::kHome);
    case 2:
      return Extended(keys::kIns);
    case 3:
      return Extended(keys::kDel);
    case 4:
    case 8:
      return Extended(keys::kEnd);
    case 5:
      return Extended(keys::kPgUp);
    case 6:
      return Extended(keys::kPgDn);
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return Extended(static_cast<uint8_t>(keys::kF1 + n - 11));
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return Extended(static_cast<uint8_t>(keys::kF1 + 5 + n - 17));
    default:
      return Key{};
  }
}

// Final letters of ESC [ x and ESC O x.
Key LetterKey(char c) {
  switch (c) {
    case 'A':
      return Extended(keys::kUp);
    case 'B':
      return Extended(keys::kDown);
    case 'C':
      return Extended(keys::kRight);
    case 'D':
      return Extended(keys::kLeft);
    case 'H':
      return Extended(keys::kHome);
    case 'F':
      return Extended(keys::kEnd);
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      return Extended(static_cast<uint8_t>(keys::kF1 + c - 'P'));
    default:
      return Key{};
  }
}

// Terminal state for raw mode, kept where a signal handler can reach it.
struct TerminalModes {
  int fd = -1;
  bool saved = false;
  volatile bool raw = false;
  volatile bool raw_before_stop = false;
  termios original{};
};
TerminalModes g_modes;

void EnterRawMode();

// Job control: the shell gets its own modes back while we are stopped, and
// raw mode returns when we go on.
void StopSignal(int sig) {
  bool was_raw = g_modes.raw;
  RestoreTerminalModes();
  g_modes.raw_before_stop = was_raw;
  signal(SIGTSTP, SIG_DFL);
  raise(SIGTSTP);
}

void ContinueSignal(int sig) {
  signal(SIGTSTP, StopSignal);
  if (g_modes.raw_before_stop) EnterRawMode();
}

void EnterRawMode() {
  if (!g_modes.saved || g_modes.raw) return;
  termios raw = g_modes.original;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);  // ISIG stays: Ctrl-C works
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(g_modes.fd, TCSANOW, &raw) == 0) g_modes.raw = true;
}

// Key source over a descriptor: stdin piped, or the terminal in raw mode.
class FdKeyboard final : public Keyboard {
 public:
  FdKeyboard(int fd, Clock* clock) : fd_(fd), clock_(clock) {}

  bool KeyPressed() override {
    Start();
    Drain();
    // A lone ESC counts as the Esc key once nothing followed for a moment.
    bool settled =
        std::chrono::steady_clock::now() - last_input_ >= std::chrono::milliseconds(kEscapePauseMs);
    return Decode(/*complete=*/settled, /*consume=*/false);
  }

  Key ReadKey() override {
    // Whatever asks for the key is on the screen first.
    if (Platform* p = CurrentPlatformIfAny(); p != nullptr && p->screen != nullptr) {
      p->screen->Flush();
    }
    Start();
    for (;;) {
      Drain();
      if (Decode(/*complete=*/false, /*consume=*/true)) return key_;
      if (!buffer_.empty()) {
        // An incomplete escape sequence: wait a moment for the rest.
        pollfd p{fd_, POLLIN, 0};
        if (!eof_ && poll(&p, 1, kEscapePauseMs) > 0) continue;
        if (Decode(/*complete=*/true, /*consume=*/true)) return key_;
        continue;
      }
      if (eof_) InputEnded();
      clock_->Idle(1000);
    }
  }

 private:
  // The descriptor is left alone until the program asks for a key: a program
  // that never reads keys does not touch the terminal's modes (its output may
  // go to a pager that owns them) nor consume piped input.
  void Start() {
    if (started_) return;
    started_ = true;
    if (isatty(fd_) && tcgetattr(fd_, &g_modes.original) == 0) {
      g_modes.fd = fd_;
      g_modes.saved = true;
      EnterRawMode();
      std::atexit(RestoreTerminalModes);
      signal(SIGTSTP, StopSignal);
      signal(SIGCONT, ContinueSignal);
    }
    clock_->WatchFd(fd_, [this] { Drain(); });
  }

  // Takes what the descriptor has without blocking.
  void Drain() {
    while (!eof_ && buffer_.size() < kMaxBuffered) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) break;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof(chunk));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        watching_ = false;
        clock_->RemoveWaitFd(fd_);  // an ended input must not keep Idle awake
        break;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
      last_input_ = std::chrono::steady_clock::now();
    }
    if (watching_ && buffer_.size() >= kMaxBuffered) {
      watching_ = false;
      clock_->RemoveWaitFd(fd_);
    }
  }

  // Decodes the next key into key_. With consume, removes its bytes.
  bool Decode(bool complete, bool consume) {
    size_t pos = 0;
    bool after_cr = after_cr_;
    bool found = false;
    while (pos < buffer_.size()) {
      size_t used = 0;
      Key k;
      DecodeStatus st =
          DecodeKey(std::string_view(buffer_).substr(pos), complete || eof_, &after_cr, &k, &used);
      if (st == DecodeStatus::kNeedMore) break;
      pos += used;
      if (st == DecodeStatus::kKey) {
        key_ = k;
        found = true;
        break;
      }
    }
    if (consume) {
      buffer_.erase(0, pos);
      after_cr_ = after_cr;
      if (!watching_ && !eof_ && buffer_.size() < kMaxBuffered) {
        watching_ = true;
        clock_->WatchFd(fd_, [this] { Drain(); });
      }
    }
    return found;
  }

  int fd_;
  Clock* clock_;
  std::string buffer_;
  bool started_ = false;
  bool eof_ = false;
  bool watching_ = true;
  bool after_cr_ = false;
  std::chrono::steady_clock::time_point last_input_;
  Key key_;
};

}  // namespace

DecodeStatus DecodeKey(std::string_view b, bool complete, bool* after_cr, Key* key, size_t* used) {
  auto c = static_cast<uint8_t>(b[0]);
  bool was_cr = *after_cr;
  *after_cr = c == '\r';
  *used = 1;
  if (c == '\r') {
    *key = keys::Char(keys::kEnter);
    return DecodeStatus::kKey;
  }
  if (c == '\n') {
    if (was_cr) return DecodeStatus::kSkipped;
    *key = keys::Char(keys::kEnter);
    return DecodeStatus::kKey;
  }
  if (c == 0x7F) {
    *key = keys::Char(keys::kBackspace);
    return DecodeStatus::kKey;
  }
  if (c != keys::kEsc) {
    *key = keys::Char(c);
    return DecodeStatus::kKey;
  }
  // ESC: a sequence, or the Esc key.
  *key = keys::Char(keys::kEsc);
  if (b.size() < 2) return complete ? DecodeStatus::kKey : DecodeStatus::kNeedMore;
  if (b[1] == 'O') {
    if (b.size() < 3) return complete ? DecodeStatus::kKey : DecodeStatus::kNeedMore;
    Key k = LetterKey(b[2]);
    if (k == Key{}) return DecodeStatus::kKey;  // ESC, then the bytes as keys
    *key = k;
    *used = 3;
    return DecodeStatus::kKey;
  }
  if (b[1] != '[') return DecodeStatus::kKey;
  // CSI: parameters, then a final byte. ESC [ [ A..E: F1..F5 of the console.
  if (b.size() >= 3 && b[2] == '[') {
    if (b.size() < 4) return complete ? DecodeStatus::kKey : DecodeStatus::kNeedMore;
    if (b[3] >= 'A' && b[3] <= 'E') {
      *key = Extended(static_cast<uint8_t>(keys::kF1 + b[3] - 'A'));
      *used = 4;
    }
    return DecodeStatus::kKey;
  }
  size_t i = 2;
  int first = -1;
  int value = 0;
  while (i < b.size() && ((b[i] >= '0' && b[i] <= '9') || b[i] == ';')) {
    if (b[i] == ';') {
      if (first < 0) first = value;
      value = 0;
    } else {
      value = std::min(value * 10 + (b[i] - '0'), 1000);
    }
    ++i;
  }
  if (i >= b.size()) return complete ? DecodeStatus::kKey : DecodeStatus::kNeedMore;
  if (first < 0) first = value;
  auto final_byte = static_cast<uint8_t>(b[i]);
  if (final_byte < 0x40 || final_byte > 0x7E) return DecodeStatus::kKey;
  *used = i + 1;
  Key k = final_byte == '~' ? TildeKey(first) : LetterKey(static_cast<char>(final_byte));
  if (k == Key{}) return DecodeStatus::kSkipped;  // a key we have no PC code for
  *key = k;
  return DecodeStatus::kKey;
}

Keyboard& HostKeyboard() {
  static FdKeyboard* keyboard = new FdKeyboard(STDIN_FILENO, &HostClock());
  return *keyboard;
}

void ScriptedKeyboard::PushText(std::string_view text) {
  bool after_cr = false;
  size_t pos = 0;
  while (pos < text.size()) {
    Key k;
    size_t used = 0;
    if (DecodeKey(text.substr(pos), /*complete=*/true, &after_cr, &k, &used) ==
        DecodeStatus::kKey) {
      keys_.push_back(k);
    }
    pos += used;
  }
}

Key ScriptedKeyboard::ReadKey() {
  if (keys_.empty()) InputEnded();
  Key k = keys_.front();
  keys_.pop_front();
  return k;
}

void InputEnded() {
  if (Platform* p = CurrentPlatformIfAny(); p != nullptr && p->screen != nullptr) {
    Screen& s = *p->screen;
    if (s.cursor_col() != s.window_left()) s.WriteLine();
    s.WriteLine("Input ended.");
  }
  Halt(99);
}

void SuspendTerminalKeyboard() { RestoreTerminalModes(); }

void ResumeTerminalKeyboard() { EnterRawMode(); }

void RestoreTerminalModes() {
  if (g_modes.saved && g_modes.raw) {
    tcsetattr(g_modes.fd, TCSANOW, &g_modes.original);
    g_modes.raw = false;
  }
}

}  // namespace qp
