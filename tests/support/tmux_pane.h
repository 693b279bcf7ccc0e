// A program in a real terminal for end-to-end tests: one tmux server of the
// test's own (killed with the object) whose window "qp" the test starts,
// reads and types into. Header only; the tests skip when tmux is missing.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace qp::e2e {

inline bool HaveTmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

class Tmux final {
 public:
  // The server's socket is `name` and the process id, so that tests running
  // at the same time never meet.
  explicit Tmux(std::string_view name) : socket_(std::string(name) + std::to_string(getpid())) {}
  ~Tmux() { (void)Do("kill-server"); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Runs `tmux <args>` on the server, output dropped; the exit status.
  int Do(const std::string& args) const {
    return std::system(("tmux -L " + socket_ + " " + args + " >/dev/null 2>&1").c_str());
  }
  // What the pane shows now.
  std::string Capture() const {
    std::string out;
    FILE* p = popen(("tmux -L " + socket_ + " capture-pane -p -t qp").c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  }
  // Waits (up to 10 s) until the pane shows `text`.
  bool WaitFor(const std::string& text) const {
    for (int i = 0; i < 200; ++i) {
      if (Capture().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Waits (up to 10 s) until the pane no longer shows `text`.
  bool WaitGone(const std::string& text) const {
    for (int i = 0; i < 200; ++i) {
      if (Capture().find(text) == std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Types `text` as it stands.
  void Type(const std::string& text) const { (void)Do("send-keys -t qp -l '" + text + "'"); }
  // Presses the key tmux calls `name` (Enter, Escape, F1, ...).
  void Key(const std::string& name) const { (void)Do("send-keys -t qp " + name); }
  // Types `keys` one at a time, '\r' as Enter and '\b' as Backspace.
  void Answer(const std::string& keys) const {
    for (char c : keys) {
      if (c == '\r') {
        Key("Enter");
      } else if (c == '\b') {
        Key("BSpace");
      } else {
        Type(std::string(1, c));
      }
    }
  }

 private:
  std::string socket_;
};

}  // namespace qp::e2e
