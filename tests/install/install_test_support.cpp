/*
 * Holds the form's answers as pairs of field name and keys, edits, joins and counts them for the
 * tests, and hands out scripted keys with a probe run before chosen ones.
 */
#include "install_test_support.h"

namespace qp::install_test {

// The count goes up first, so keys_read() called inside a probe already includes the key about to
// be handed out. The count never falls, so a probe runs at most once.
Key ProbeKeyboard::ReadKey() {
  ++read_;
  if (auto it = probes_.find(read_); it != probes_.end()) it->second();
  return keys_.ReadKey();
}

// A leading \b removes a character of the default shown, as in "\b2\r" for the port. Answers
// without \r are single-key questions.
std::vector<Answer> FreshAnswers() {
  return {
      {"SystemId", "mybbs\r"},
      {"SystemName", "My Board\r"},
      {"NodeAddress", "123\r"},
      {"TagComment", "\r"},
      {"BbsDirectory", "d:\\pcb\r"},
      {"BbsCommand", "board.bat\r"},
      {"Wam", "n"},
      {"ConferenceChoice", "\r"},
      {"ConferenceFile", "cnames.@@@\r"},
      {"ComPort", "\b2\r"},
      {"CheckUart", "n"},
      {"ModemType", "\bh\r"},
      {"PortSpeed", "\r"},
      {"ModemInit", "\r"},
      {"TimeOut", "\b\b45\r"},
      {"Echo", "\r"},
      {"HubId", "bighub\r"},
      {"HubPhone", "1-555-0100\r"},
      {"Tone", "n"},
      {"SysopName", "jane doe\r"},
      {"Gmt", "\b-5\r"},
      {"NodeListComment", "A small test system\r"},
      {"VoicePhone", "5550100123\r"},
      {"DataPhone", "5550100124\r"},
      {"Street", "1 Main Street\r"},
      {"City", "Anytown\r"},
      {"State", "st\r"},
      {"ZipCode", "00000\r"},
      {"Upgrade", "\r"},
  };
}

// The keys are moved into the matching answer, so a field name may occur only once in the list. An
// unknown name changes nothing.
std::vector<Answer> With(std::vector<Answer> answers, std::string_view field, std::string keys) {
  for (Answer& a : answers) {
    if (a.field == field) a.keys = std::move(keys);
  }
  return answers;
}

std::string Script(const std::vector<Answer>& answers) {
  std::string out;
  for (const Answer& a : answers) out += a.keys;
  return out;
}

int KeysBefore(const std::vector<Answer>& answers, std::string_view field) {
  std::string text;
  for (const Answer& a : answers) {
    if (a.field == field) break;
    text += a.keys;
  }
  // Characters cannot simply be counted, since an escape sequence such as kDown is several
  // characters but one key. Before SystemName the result is 6, for "mybbs\r", so ProbeBefore(7,
  // ...) sees that field untouched.
  ScriptedKeyboard k;
  k.PushText(text);
  return static_cast<int>(k.pending());
}

InstallSettings FreshSettings() {
  InstallSettings s;
  s.SystemId = "MYBBS";
  s.config.SystemName = "My Board";
  // Still as typed; the zeros in front appear only in what is read back from the configuration
  // file.
  s.config.NodeAddress = "123";
  s.config.TagComment = "NONE";
  s.config.BbsDirectory = "D:\\PCB";
  s.BbsCommand = "BOARD.BAT";
  s.WamInterface = false;
  s.ConferenceChoice = 1;
  s.config.ConferenceFile = "CNAMES.@@@";
  s.config.ComPort = 2;
  s.UartType = 0;
  s.ModemType = 'H';
  s.config.PortSpeed = 2400;
  s.config.PortLocked = false;
  s.config.ModemInit = "ATX4M0H0";
  s.TimeOut = 45;
  s.config.EchoPrivate = true;
  s.HubId = "BIGHUB";
  s.HubPhone = "P1-555-0100";
  s.TransferProtocol = "Z";
  s.config.SysopName = "JANE DOE";
  s.config.GmtFactor = -5;
  s.config.NodeListComment = "A small test system";
  s.config.VoicePhone = "(555)010-0123";
  s.config.DataPhone = "(555)010-0124";
  s.config.Street = "1 Main Street";
  s.config.City = "Anytown";
  s.config.State = "ST";
  s.config.ZipCode = "00000";
  s.Upgrade = false;
  s.BbsDrive = 'D';
  return s;
}

}  // namespace qp::install_test
