/*
 * Reads and writes a settings file in which a value's place among the lines gives its meaning, so
 * both readers and the writer must keep one order. ConfigInput hands out the values in turn and
 * holds the first error; from then on reads give false, fields keep their contents, and Close
 * returns that error. LoadNetmailConfig halts the program on a bad port or speed, where
 * ReadInstallDefaults puts in a substitute, returning false for a bad port. A first value without
 * the version word halts from either.
 */
#include "common/config.h"

#include <array>
#include <optional>
#include <string_view>

#include "common/clock_fns.h"
#include "common/dos_names.h"
#include "common/program_frame.h"
#include "common/text_util.h"
#include "platform/platform.h"
#include "platform/runtime.h"

namespace qp {
namespace {

constexpr int kBadConfigExit = 99;
constexpr std::array<uint16_t, 5> kPortSpeeds = {1200, 2400, 9600, 19200, 38400};

bool IsPortSpeed(uint16_t speed) {
  for (uint16_t s : kPortSpeeds) {
    if (s == speed) return true;
  }
  return false;
}

// A whole text as an unsigned decimal number; 0 when it is not one or does
// not fit 16 bits.
uint16_t DecimalWord(std::string_view text) {
  if (text.empty()) return 0;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, so value stays far below the 32-bit limit however long the text is.
    // "115200" ends here as 0, which the port and speed tests then reject.
    if (value > UINT16_MAX) return 0;
  }
  return static_cast<uint16_t>(value);
}

// Word `index` (0-based) of a text whose words are separated by blanks.
std::string BlankWord(std::string_view text, int index) {
  size_t pos = 0;
  for (int i = 0;; ++i) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    if (i == index) return std::string(text.substr(pos, end - pos));
    // No further word: asking "CONF.DAT" for word 1 gives "", which ConferenceKindOf turns into 0.
    if (end >= text.size()) return {};
    pos = end;
  }
}

// Keeps the last five characters of a longer address: "1234567" becomes "34567", and "42" becomes
// "00042".
std::string NormalizeNodeAddress(std::string_view value) {
  if (value.size() > 5) return std::string(value.substr(value.size() - 5));
  return PadLeft(value, 5, '0');
}

uint8_t ConferenceKindOf(std::string_view word) {
  if (word == "/CNAMES") return 1;
  if (word == "/TEXTFILE") return 2;
  return 0;
}

[[noreturn]] void VersionMismatch(const std::string& file_name, std::string_view found) {
  ShowAlert("Incompatible version of " + file_name + "!");
  ShowLine("Expecting VERSION 1.8 found:");
  // The value may come from a file of another kind, so control characters inside it are replaced
  // before they reach the screen.
  ShowLine("\"" + PrintableText(found, NulShown::kAsBlank) + "\"");
  Halt(kBadConfigExit);
}

// The config file opened for reading, its line reader and the first error.
class ConfigInput final {
 public:
  explicit ConfigInput(const std::string& name) {
    auto file = dosfs::File::Open(name, dosfs::OpenMode::kReadOnly);
    if (!file.ok()) {
      error_ = file.error();
      return;
    }
    file_ = std::move(file.value());
    // The reader is given the address of file_, so it is built after the file has been moved
    // there. After a failed open it stays empty, and Next must test error_ before using it.
    reader_.emplace(&file_);
  }

  // The next value, or "" once an error has happened (fields then keep what
  // they held).
  bool Next(std::string* value) {
    if (error_ != 0) return false;
    *value = ReadConfigLine(*reader_);
    error_ = reader_->error();
    return error_ == 0;
  }

  int error() const { return error_; }

  // The result after closing: the first error of opening, reading or closing.
  int Close() {
    if (file_.is_open()) {
      int rc = file_.Close();
      // An earlier error wins over one from closing, so the caller learns what went wrong first.
      if (error_ == 0) error_ = rc;
    }
    return error_;
  }

 private:
  dosfs::File file_;
  std::optional<dosfs::TextReader> reader_;
  int error_ = 0;
};

}  // namespace

std::string ConfigFileName() {
  std::string value = UpperCase(CurrentPlatform().env.GetOr("CONFIG"));
  return value.empty() ? std::string("NETMAIL.CNF") : value;
}

std::string ReadConfigLine(dosfs::TextReader& reader) {
  std::string line;
  std::string text;
  // Only lines that begin with ";" are passed over. A blank line ends the loop and counts as an
  // empty value; skipping it would shift every later value into the wrong field.
  do {
    line.clear();
    if (!reader.ReadLine(&line)) line.clear();
    text = TrimControl(line);
  } while (!reader.eof() && reader.error() == 0 && !text.empty() && text[0] == ';');
  // "YES ; Echo Private Mail" becomes "YES". A comment line that left the loop at the end of the
  // file is cut at position 0 and becomes "".
  size_t semicolon = text.find(';');
  if (semicolon != std::string::npos) text = TrimControl(text.substr(0, semicolon));
  return text;
}

namespace {

// Value line 1: an open or read failure is returned (false); a first value
// that does not begin with "VERSION" ends the program.
bool ReadVersionLine(ConfigInput& in, const std::string& name) {
  std::string v;
  if (!in.Next(&v)) return false;
  if (v.compare(0, 7, "VERSION") != 0) VersionMismatch(name, v);
  return true;
}

// Value lines 2 to 5.
void ReadIdentity(ConfigInput& in, NetmailConfig* config) {
  std::string v;
  if (in.Next(&v)) config->SystemName = v;
  if (in.Next(&v)) config->NodeAddress = NormalizeNodeAddress(v);
  if (in.Next(&v)) config->TagComment = v;
  if (in.Next(&v)) config->BbsDirectory = v;
}

// Value line 8: the speed and its "/LOCK".
void ReadPortSpeed(ConfigInput& in, NetmailConfig* config) {
  std::string v;
  if (!in.Next(&v)) return;
  // The position found in the upper-case copy is applied to v itself. "19200 /lock" gives 6, v is
  // cut to "19200 ", and the trimmed rest reads as 19200.
  size_t lock = UpperCase(v).find("/LOCK");
  config->PortLocked = lock != std::string::npos;
  if (config->PortLocked) v.resize(lock);
  config->PortSpeed = DecimalWord(TrimTrailingBlanks(v));
}

// Value lines 9 to 19, and the modem commands that are not in the file.
void ReadModemAndSysop(ConfigInput& in, NetmailConfig* config) {
  std::string v;
  if (in.Next(&v)) config->ModemInit = UpperCase(v);
  // These three are set even when reading has failed, as they do not depend on a value from the
  // file.
  config->DialCommand = "ATDT";
  config->OffHookCommand = "ATH1";
  config->OnHookCommand = "ATH0";
  if (in.Next(&v)) config->EchoPrivate = !v.empty() && (v[0] == 'Y' || v[0] == 'y');
  if (in.Next(&v)) config->SysopName = UpperCase(v);
  if (in.Next(&v)) config->VoicePhone = v;
  if (in.Next(&v)) config->DataPhone = v;
  if (in.Next(&v)) config->Street = v;
  if (in.Next(&v)) config->City = v;
  if (in.Next(&v)) config->State = v;
  if (in.Next(&v)) config->ZipCode = v;
  if (in.Next(&v)) {
    // The digits carry no sign, so it is taken from the first character: "-6" gives 6, then -6.
    // The signed 64-bit step lets the negation happen before the cut to 16 bits.
    auto magnitude = static_cast<int64_t>(DigitsOnlyNumber(v));
    config->GmtFactor = static_cast<int16_t>(!v.empty() && v[0] == '-' ? -magnitude : magnitude);
  }
  if (in.Next(&v)) config->NodeListComment = v;
}

}  // namespace

int LoadNetmailConfig(NetmailConfig* config) {
  const std::string name = ConfigFileName();
  ConfigInput in(name);
  if (!ReadVersionLine(in, name)) return in.Close();
  ReadIdentity(in, config);
  std::string v;
  if (in.Next(&v)) {
    config->ConferenceFile = BlankWord(v, 0);
    config->ConferenceKind = ConferenceKindOf(BlankWord(v, 1));
  }
  if (in.Next(&v)) config->ComPort = DecimalWord(TrimTrailingBlanks(v));
  // The error test comes first: after a failed read ComPort may still be 0, and the caller should
  // get the read error, not a halt over the port's range.
  if (in.error() == 0 && (config->ComPort < 1 || config->ComPort > 4)) {
    ShowAlert("Modem Communications Port out of range (1..4)!");
    Halt(kBadConfigExit);
  }
  ReadPortSpeed(in, config);
  if (in.error() == 0 && !IsPortSpeed(config->PortSpeed)) {
    ShowAlert("BPS rate is not an acceptable value!");
    ShowLine("Must be 1200, 2400, 9600 19200 or 38400");
    Halt(kBadConfigExit);
  }
  ReadModemAndSysop(in, config);

  // Blank entries do not stop the load: the message stays for three seconds and the settings are
  // returned with the blanks in them.
  if (in.error() == 0 && (config->Street.empty() || config->City.empty() || config->State.empty() ||
                          config->VoicePhone.empty() || config->DataPhone.empty())) {
    ShowAlert("Error reading one of the following:");
    ShowLine("Street, CityState, VoicePhone or DataPhone");
    ShowLine("from your configuration file.  These entries");
    ShowLine("cannot be blank!");
    Delay(3000);
  }
  return in.Close();
}

// On false, *config may be partly filled with the values read up to that point. ConferenceKind is
// left untouched even on success, since only the first word of the conference line is used.
bool ReadInstallDefaults(NetmailConfig* config) {
  const std::string name = ConfigFileName();
  ConfigInput in(name);
  if (!ReadVersionLine(in, name)) {
    (void)in.Close();
    return false;
  }
  ReadIdentity(in, config);
  std::string v;
  if (in.Next(&v)) config->ConferenceFile = BlankWord(v, 0);
  if (!in.Next(&v)) {
    (void)in.Close();
    return false;
  }
  config->ComPort = DecimalWord(TrimTrailingBlanks(v));
  // Narrower than LoadNetmailConfig, which takes 1 to 4. Port 3 is replaced by 1 here and the rest
  // of the file is not read.
  if (config->ComPort != 1 && config->ComPort != 2) {
    config->ComPort = 1;
    (void)in.Close();
    return false;
  }
  ReadPortSpeed(in, config);
  if (!IsPortSpeed(config->PortSpeed)) config->PortSpeed = 2400;
  ReadModemAndSysop(in, config);
  return in.Close() == 0;
}

void SaveNetmailConfig(const NetmailConfigValues& values) {
  const NetmailConfig& c = values.config;
  std::string text;
  auto value_line = [&text](std::string_view value, std::string_view comment) {
    // The padding only lines up the comments; ReadConfigLine cuts at the ";" and trims the blanks
    // again.
    text += PadRight(value, 40);
    text += " ; ";
    text += comment;
    text += "\r\n";
  };
  value_line("VERSION 1.8", "Version Information");
  value_line(c.SystemName, "System Name");
  value_line(c.NodeAddress, "Node Address");
  value_line(c.TagComment, "Message Tag Comment");
  value_line(c.BbsDirectory, "BBS System Directory");
  // "/CONFINFO" is not a word ConferenceKindOf looks for, so it reads back as kind 0, as a missing
  // word would.
  value_line(c.ConferenceFile + (values.conference_choice == 1 ? " /CNAMES" : " /CONFINFO"),
             "Path and Name of Conference File");
  value_line(std::to_string(c.ComPort), "Com Port");
  value_line(std::to_string(c.PortSpeed) + (c.PortLocked ? " /LOCK" : ""), "Maximum BPS open rate");
  value_line(c.ModemInit, "Modem Init String");
  value_line(c.EchoPrivate ? "YES" : "NO", "Echo Private Mail");
  value_line(UpperCase(c.SysopName), "Sysop Name");
  value_line(c.VoicePhone, "Voice Phone Number");
  value_line(c.DataPhone, "Data Phone Number");
  value_line(c.Street, "Street Address");
  value_line(c.City, "City");
  value_line(c.State, "State");
  value_line(c.ZipCode, "ZipCode");
  value_line(std::to_string(c.GmtFactor), "Greenwich Mean Time Factor");
  // This comment has a line to itself, which the readers skip, so the value below stands without
  // padding. A ";" inside that value would still cut it when read back.
  text += "; Node List Comment (60 chars max!)\r\n";
  text += c.NodeListComment + "\r\n";

  const std::string name = ConfigFileName();
  int rc = dosfs::ReplaceFile(name, text);
  if (rc == 0) return;
  // The new file goes to a temporary file first, then over the old one: a
  // failed write leaves the old file as it was.
  if (rc == dosfs::kDiskWriteError) {
    ShowAlert("Error creating NETMAIL.CNF");
  } else {
    ShowAlert("Error OPENING " + name);
  }
  Halt(kBadConfigExit);
}

}  // namespace qp
