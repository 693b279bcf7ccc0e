// The command side of the virtual modem: a Hayes (AT) command interpreter with
// its command buffer, S-registers and result codes. It gets the bytes the
// program sends while the modem is in command mode and returns what the modem
// says back (echo and result lines); calls, answers and hang-ups it asks of
// the modem through ModemActions. Pure logic: no sockets, no clock.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qp::vmodem {

enum class ResultCode {
  kOk = 0,
  kConnect = 1,
  kRing = 2,
  kNoCarrier = 3,
  kError = 4,
  kNoDialtone = 6,
  kBusy = 7,
  kNoAnswer = 8,
};

// What the interpreter asks of the modem. Answer, Dial and GoOnline report
// their outcome later through a result of the modem's own (CONNECT, NO
// CARRIER, BUSY), unless they return false: then the interpreter answers
// NO CARRIER at once.
class ModemActions {
 public:
  virtual ~ModemActions() = default;
  virtual bool Answer() = 0;
  virtual bool Dial(std::string_view target) = 0;
  virtual bool GoOnline() = 0;
  // ATH0, ATZ: hangs up an answered call or a dial in progress and puts the
  // line back on hook. A call that rings unanswered rings on: the line is on
  // hook while it rings.
  virtual void HangUp() = 0;
  // ATH1: off hook, so the line takes no caller.
  virtual void SetOffHook(bool off_hook) {}
};

// Settings that commands change; Z and &F restore these defaults.
struct ModemSettings {
  bool echo = true;      // E1
  bool quiet = false;    // Q0
  bool verbal = true;    // V1
  int carrier_mode = 1;  // &C1: DCD follows the carrier (&C0: always on)
  int dtr_mode = 2;      // &D2: DTR off hangs up (&D0 ignored, &D1 to command mode)
  std::array<uint8_t, 256> s = DefaultRegisters();

  static std::array<uint8_t, 256> DefaultRegisters();
  int auto_answer_rings() const { return s[0]; }
  int guard_time_ms() const { return s[12] * 20; }
  uint8_t escape_char() const { return s[2]; }
};

namespace sreg {
inline constexpr int kAutoAnswer = 0;
inline constexpr int kRingCount = 1;  // rings of the ringing call; Z restarts it
inline constexpr int kEscape = 2;
inline constexpr int kCarriageReturn = 3;
inline constexpr int kLineFeed = 4;
inline constexpr int kBackspace = 5;
inline constexpr int kCarrierWait = 7;  // seconds to wait for a dialled call
inline constexpr int kGuardTime = 12;   // fiftieths of a second
}  // namespace sreg

class HayesInterpreter final {
 public:
  // Longest command line kept; the rest of a longer line is cut off and the
  // line answered with ERROR.
  static constexpr size_t kMaxCommandLine = 255;

  explicit HayesInterpreter(ModemActions* actions) : actions_(actions) {}

  // A byte from the program in command mode. Returns what the modem sends back.
  std::string Feed(uint8_t byte);

  // A result line as the settings frame it: "\r\nOK\r\n", "0\r", or nothing
  // when quiet. `text` follows CONNECT ("CONNECT 38400").
  std::string Result(ResultCode code, std::string_view text = {}) const;

  ModemSettings& settings() { return settings_; }
  const ModemSettings& settings() const { return settings_; }

 private:
  // Runs a command line, one command after "AT" at a time through the
  // table of commands (hayes.cpp: kCommands).
  std::string Execute(std::string_view line);

  ModemActions* actions_;
  ModemSettings settings_;
  std::string line_;
  bool overflow_ = false;
  std::string last_line_;
};

}  // namespace qp::vmodem
