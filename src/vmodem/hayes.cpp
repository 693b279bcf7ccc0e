#include "vmodem/hayes.h"

#include <cctype>
#include <cstdio>

#include "platform/coding.h"

namespace qp::vmodem {

namespace {

std::string_view Text(ResultCode code) {
  switch (code) {
    case ResultCode::kOk:
      return "OK";
    case ResultCode::kConnect:
      return "CONNECT";
    case ResultCode::kRing:
      return "RING";
    case ResultCode::kNoCarrier:
      return "NO CARRIER";
    case ResultCode::kError:
      return "ERROR";
    case ResultCode::kNoDialtone:
      return "NO DIALTONE";
    case ResultCode::kBusy:
      return "BUSY";
    case ResultCode::kNoAnswer:
      return "NO ANSWER";
  }
  return "ERROR";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal number at line[*pos] (0 when there is none); false when it has
// more digits than any register or setting takes.
bool ReadNumber(std::string_view line, size_t* pos, int* value) {
  *value = 0;
  int digits = 0;
  while (*pos < line.size() && IsDigit(line[*pos])) {
    // Three digits keep the value at 999 or less, so it cannot overflow. Leading zeros count as
    // digits: "0013" is refused.
    if (++digits > 3) return false;
    *value = *value * 10 + (line[*pos] - '0');
    ++*pos;
  }
  return true;
}

std::string ResultText(const ModemSettings& settings, ResultCode code, std::string_view text = {}) {
  if (settings.quiet) return {};
  if (!settings.verbal) return std::to_string(static_cast<int>(code)) + "\r";
  std::string line = "\r\n" + std::string(Text(code));
  if (code == ResultCode::kConnect && !text.empty()) line += " " + std::string(text);
  return line + "\r\n";
}

// One command of a command line as its handler sees it: the line, the
// position after the command's letter, and what the command says back.
struct Command {
  std::string_view line;
  size_t pos = 0;
  ModemSettings& settings;
  ModemActions& actions;
  std::string out;
  bool done = false;          // the command took the rest of the line (A, D, O)
  bool result_later = false;  // the modem gives the result (CONNECT, NO CARRIER)
};

// A command's handler: false when the command is in error.
using CommandHandler = bool (*)(Command&);

// A flag command's number (E1, &C0): 0 to max.
// *n is left alone when the number is missing its bounds.
bool TakeNumber(Command& c, int max, int* n) {
  int value = 0;
  if (!ReadNumber(c.line, &c.pos, &value) || value > max) return false;
  *n = value;
  return true;
}

bool AnswerCommand(Command& c) {
  c.done = true;
  c.result_later = true;
  if (!c.actions.Answer()) c.out += ResultText(c.settings, ResultCode::kNoCarrier);
  return true;
}

bool DialCommand(Command& c) {
  c.done = true;
  std::string target;
  for (size_t i = c.pos; i < c.line.size(); ++i) {
    if (c.line[i] != ' ') target.push_back(c.line[i]);
  }
  c.pos = c.line.size();
  // Tone and pulse prefixes, and the "stay in command mode" suffix.
  if (!target.empty() && (UpperCase(target[0]) == 'T' || UpperCase(target[0]) == 'P')) {
    target.erase(0, 1);
  }
  if (!target.empty() && target.back() == ';') target.pop_back();
  if (target.empty()) return false;
  if (!c.actions.Dial(target)) c.out += ResultText(c.settings, ResultCode::kNoCarrier);
  c.result_later = true;
  return true;
}

bool RegisterCommand(Command& c) {
  int reg = 0;
  if (!TakeNumber(c, 255, &reg)) return false;
  if (c.pos < c.line.size() && c.line[c.pos] == '?') {
    ++c.pos;
    char value[8];
    std::snprintf(value, sizeof(value), "%03d", c.settings.s[reg]);
    c.out += c.settings.verbal ? "\r\n" + std::string(value) + "\r\n" : std::string(value) + "\r";
    return true;
  }
  if (c.pos >= c.line.size() || c.line[c.pos] != '=') return false;
  ++c.pos;
  int value = 0;
  if (!TakeNumber(c, 255, &value)) return false;
  c.settings.s[reg] = static_cast<uint8_t>(value);
  return true;
}

bool AmpersandCommand(Command& c) {
  if (c.pos >= c.line.size()) return false;
  const char sub = UpperCase(c.line[c.pos++]);
  int n = 0;
  switch (sub) {
    case 'C':
      return TakeNumber(c, 1, &c.settings.carrier_mode);
    case 'D':
      return TakeNumber(c, 3, &c.settings.dtr_mode);
    case 'F':
      if (!ReadNumber(c.line, &c.pos, &n)) return false;
      c.settings = ModemSettings{};
      return true;
    default:
      return ReadNumber(c.line, &c.pos, &n) && std::isalpha(static_cast<unsigned char>(sub)) != 0;
  }
}

// \N3, %C1, #CID=...: extended settings of the common modems, accepted
// without effect.
bool ExtendedCommand(Command& c) {
  if (c.pos >= c.line.size() || !std::isalpha(static_cast<unsigned char>(c.line[c.pos]))) {
    return false;
  }
  ++c.pos;
  int n = 0;
  return ReadNumber(c.line, &c.pos, &n);
}

bool FlagCommand(Command& c, bool* flag) {
  int n = 0;
  if (!TakeNumber(c, 1, &n)) return false;
  *flag = n == 1;
  return true;
}
bool EchoCommand(Command& c) { return FlagCommand(c, &c.settings.echo); }
bool QuietCommand(Command& c) { return FlagCommand(c, &c.settings.quiet); }
bool VerbalCommand(Command& c) { return FlagCommand(c, &c.settings.verbal); }

bool HookCommand(Command& c) {
  int n = 0;
  if (!TakeNumber(c, 1, &n)) return false;
  if (n == 0) {
    c.actions.HangUp();
  } else {
    c.actions.SetOffHook(true);
  }
  return true;
}

bool OnlineCommand(Command& c) {
  int n = 0;
  if (!ReadNumber(c.line, &c.pos, &n)) return false;
  if (!c.actions.GoOnline()) c.out += ResultText(c.settings, ResultCode::kNoCarrier);
  c.result_later = true;
  c.done = true;
  return true;
}

bool ResetCommand(Command& c) {
  int n = 0;
  if (!ReadNumber(c.line, &c.pos, &n)) return false;
  c.actions.HangUp();
  c.settings = ModemSettings{};
  return true;
}

bool InfoCommand(Command& c) {
  int n = 0;
  if (!ReadNumber(c.line, &c.pos, &n)) return false;
  if (n == 0) c.out += c.settings.verbal ? "\r\nqpmodem\r\n" : "qpmodem\r";
  return true;
}

// Settings that have no effect on a virtual line (speaker, dialling, result
// sets): accepted with their number.
bool NoEffectCommand(Command& c) {
  int n = 0;
  return ReadNumber(c.line, &c.pos, &n);
}

struct CommandEntry {
  char letter;
  CommandHandler run;
};

constexpr CommandEntry kCommands[] = {
    {'A', AnswerCommand},    {'D', DialCommand},      {'S', RegisterCommand},
    {'&', AmpersandCommand}, {'\\', ExtendedCommand}, {'%', ExtendedCommand},
    {'#', ExtendedCommand},  {'E', EchoCommand},      {'Q', QuietCommand},
    {'V', VerbalCommand},    {'H', HookCommand},      {'O', OnlineCommand},
    {'Z', ResetCommand},     {'I', InfoCommand},      {'B', NoEffectCommand},
    {'C', NoEffectCommand},  {'F', NoEffectCommand},  {'L', NoEffectCommand},
    {'M', NoEffectCommand},  {'N', NoEffectCommand},  {'P', NoEffectCommand},
    {'T', NoEffectCommand},  {'W', NoEffectCommand},  {'X', NoEffectCommand},
    {'Y', NoEffectCommand},
};

// Runs the command at c.pos; false on an error (an unknown command too).
bool ExecuteOne(Command& c) {
  const char letter = UpperCase(c.line[c.pos++]);
  for (const CommandEntry& entry : kCommands) {
    if (entry.letter == letter) return entry.run(c);
  }
  return false;
}

}  // namespace

std::array<uint8_t, 256> ModemSettings::DefaultRegisters() {
  // Registers not set below start at 0, S0 among them, so by default the ring count does not
  // trigger an answer.
  std::array<uint8_t, 256> s{};
  s[sreg::kEscape] = '+';
  s[sreg::kCarriageReturn] = 13;
  s[sreg::kLineFeed] = 10;
  s[sreg::kBackspace] = 8;
  s[6] = 2;
  s[sreg::kCarrierWait] = 50;
  s[8] = 2;
  s[9] = 6;
  s[10] = 14;
  s[11] = 95;
  // guard_time_ms multiplies this by 20, giving 1000 ms.
  s[sreg::kGuardTime] = 50;
  return s;
}

std::string HayesInterpreter::Result(ResultCode code, std::string_view text) const {
  return ResultText(settings_, code, text);
}

std::string HayesInterpreter::Feed(uint8_t byte) {
  const char c = static_cast<char>(byte);
  std::string out;
  if (settings_.echo) out.push_back(c);
  // "A/" repeats the last command line at once.
  if (c == '/' && line_.size() == 1 && UpperCase(line_[0]) == 'A') {
    line_.clear();
    // Execute stores the line it runs as the last one: give it a copy.
    const std::string repeat = last_line_;
    return out + Execute(repeat);
  }
  if (byte == settings_.s[sreg::kCarriageReturn]) {
    std::string line = std::move(line_);
    line_.clear();
    if (overflow_) {
      overflow_ = false;
      return out + Result(ResultCode::kError);
    }
    return out + Execute(line);
  }
  if (byte == settings_.s[sreg::kBackspace] || byte == 127) {
    if (!line_.empty()) line_.pop_back();
    return out;
  }
  if (byte == settings_.s[sreg::kLineFeed] || byte < 32) return out;
  if (line_.size() < kMaxCommandLine) {
    line_.push_back(c);
  } else {
    overflow_ = true;
  }
  return out;
}

std::string HayesInterpreter::Execute(std::string_view line) {
  // Anything before "AT" is line noise; a line without it gets no answer.
  size_t at = std::string_view::npos;
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    if (UpperCase(line[i]) == 'A' && UpperCase(line[i + 1]) == 'T') {
      at = i;
      break;
    }
  }
  if (at == std::string_view::npos) return {};
  line.remove_prefix(at);
  last_line_ = std::string(line);

  Command command{.line = line, .pos = 2, .settings = settings_, .actions = *actions_, .out = {}};
  while (!command.done && command.pos < line.size()) {
    if (line[command.pos] == ' ') {
      ++command.pos;
      continue;
    }
    if (!ExecuteOne(command)) return command.out + Result(ResultCode::kError);
  }
  if (command.result_later) return command.out;
  return command.out + Result(ResultCode::kOk);
}

}  // namespace qp::vmodem
