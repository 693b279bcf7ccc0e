#include "vmodem/hayes.h"

#include <cctype>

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

char Upper(char c) { return UpperCase(c); }  // ASCII only, whatever the locale
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal number at line[*pos] (0 when there is none); false when it has
// more digits than any register or setting takes.
bool ReadNumber(std::string_view line, size_t* pos, int* value) {
  *value = 0;
  int digits = 0;
  while (*pos < line.size() && IsDigit(line[*pos])) {
    if (++digits > 3) return false;
    *value = *value * 10 + (line[*pos] - '0');
    ++*pos;
  }
  return true;
}

}  // namespace

std::array<uint8_t, 256> ModemSettings::DefaultRegisters() {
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
  s[sreg::kGuardTime] = 50;
  return s;
}

std::string HayesInterpreter::Result(ResultCode code, std::string_view text) const {
  if (settings_.quiet) return {};
  if (!settings_.verbal) return std::to_string(static_cast<int>(code)) + "\r";
  std::string line = "\r\n" + std::string(Text(code));
  if (code == ResultCode::kConnect && !text.empty()) line += " " + std::string(text);
  return line + "\r\n";
}

std::string HayesInterpreter::Feed(uint8_t byte) {
  const char c = static_cast<char>(byte);
  std::string out;
  if (settings_.echo) out.push_back(c);
  // "A/" repeats the last command line at once.
  if (c == '/' && line_.size() == 1 && Upper(line_[0]) == 'A') {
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
    if (Upper(line[i]) == 'A' && Upper(line[i + 1]) == 'T') {
      at = i;
      break;
    }
  }
  if (at == std::string_view::npos) return {};
  line.remove_prefix(at);
  last_line_ = std::string(line);

  std::string out;
  bool done = false;
  bool result_later = false;
  size_t pos = 2;
  while (!done && pos < line.size()) {
    if (line[pos] == ' ') {
      ++pos;
      continue;
    }
    if (!ExecuteOne(line, &pos, &out, &done, &result_later)) {
      return out + Result(ResultCode::kError);
    }
  }
  if (result_later) return out;
  return out + Result(ResultCode::kOk);
}

bool HayesInterpreter::ExecuteOne(std::string_view line, size_t* pos, std::string* out, bool* done,
                                  bool* result_later) {
  const char command = Upper(line[(*pos)++]);
  int n = 0;
  switch (command) {
    case 'A':
      *done = true;
      if (actions_->Answer()) {
        *result_later = true;
      } else {
        *out += Result(ResultCode::kNoCarrier);
        *result_later = true;
      }
      return true;
    case 'D': {
      *done = true;
      std::string target;
      for (size_t i = *pos; i < line.size(); ++i) {
        if (line[i] != ' ') target.push_back(line[i]);
      }
      *pos = line.size();
      // Tone and pulse prefixes, and the "stay in command mode" suffix.
      if (!target.empty() && (Upper(target[0]) == 'T' || Upper(target[0]) == 'P')) {
        target.erase(0, 1);
      }
      if (!target.empty() && target.back() == ';') target.pop_back();
      if (target.empty()) return false;
      if (!actions_->Dial(target)) *out += Result(ResultCode::kNoCarrier);
      *result_later = true;
      return true;
    }
    case 'S': {
      int reg = 0;
      if (!ReadNumber(line, pos, &reg) || reg > 255) return false;
      if (*pos < line.size() && line[*pos] == '?') {
        ++*pos;
        char value[8];
        std::snprintf(value, sizeof(value), "%03d", settings_.s[reg]);
        *out += settings_.verbal ? "\r\n" + std::string(value) + "\r\n" : std::string(value) + "\r";
        return true;
      }
      if (*pos >= line.size() || line[*pos] != '=') return false;
      ++*pos;
      int value = 0;
      if (!ReadNumber(line, pos, &value) || value > 255) return false;
      settings_.s[reg] = static_cast<uint8_t>(value);
      return true;
    }
    case '&': {
      if (*pos >= line.size()) return false;
      const char sub = Upper(line[(*pos)++]);
      if (!ReadNumber(line, pos, &n)) return false;
      switch (sub) {
        case 'C':
          if (n > 1) return false;
          settings_.carrier_mode = n;
          return true;
        case 'D':
          if (n > 3) return false;
          settings_.dtr_mode = n;
          return true;
        case 'F':
          settings_ = ModemSettings{};
          return true;
        default:
          return std::isalpha(static_cast<unsigned char>(sub)) != 0;
      }
    }
    case '\\':
    case '%':
    case '#':
      // Extended settings of the common modems: accepted, no effect.
      if (*pos >= line.size() || !std::isalpha(static_cast<unsigned char>(line[*pos]))) {
        return false;
      }
      ++*pos;
      return ReadNumber(line, pos, &n);
    default:
      break;
  }
  if (!ReadNumber(line, pos, &n)) return false;
  switch (command) {
    case 'E':
      if (n > 1) return false;
      settings_.echo = n == 1;
      return true;
    case 'Q':
      if (n > 1) return false;
      settings_.quiet = n == 1;
      return true;
    case 'V':
      if (n > 1) return false;
      settings_.verbal = n == 1;
      return true;
    case 'H':
      if (n > 1) return false;
      if (n == 0) {
        actions_->HangUp();
      } else {
        actions_->SetOffHook(true);
      }
      return true;
    case 'O':
      if (!actions_->GoOnline()) {
        *out += Result(ResultCode::kNoCarrier);
      }
      *result_later = true;
      *done = true;
      return true;
    case 'Z':
      actions_->HangUp();
      settings_ = ModemSettings{};
      return true;
    case 'I':
      if (n == 0) *out += settings_.verbal ? "\r\nqpmodem\r\n" : "qpmodem\r";
      return true;
    case 'B':
    case 'C':
    case 'F':
    case 'L':
    case 'M':
    case 'N':
    case 'P':
    case 'T':
    case 'W':
    case 'X':
    case 'Y':
      return true;  // accepted settings without effect on a virtual line
    default:
      return false;
  }
}

}  // namespace qp::vmodem
