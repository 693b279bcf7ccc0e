#include "leafcall/leafcall_main.h"

#include <algorithm>
#include <memory>

#include "common/activity_log.h"
#include "common/clock_fns.h"
#include "common/config.h"
#include "common/console.h"
#include "common/control_file.h"
#include "common/dos_names.h"
#include "common/program_frame.h"
#include "common/text_util.h"
#include "comms/caller_frame.h"
#include "comms/dialer.h"
#include "comms/modem_control.h"
#include "comms/node_exchange.h"
#include "comms/serial_port.h"
#include "platform/coding.h"
#include "platform/dosfs.h"
#include "platform/platform.h"
#include "platform/runtime.h"

namespace qp {
namespace {

constexpr size_t kMaxPasswordLength = 12;  // the packet's password columns

// The node's line at its end: hung up, and the modem back on hook, ready for
// the next event, unless the call was taken over.
void ReleaseNodeLine(CallerSession& session) {
  SerialPort& port = *session.port;
  if (!port.is_open()) return;
  HangUp(port);
  if (!session.initial_cd) SendCommand(port, "ATH0");
  port.Close();
}

// The first line of <HUB>.NOD: the node's password for that hub.
std::string ReadHubPassword(const std::string& hub_id) {
  const std::optional<std::string> name = NodeFileName(hub_id, "NOD");
  if (!name)
    CallerFail("The hub id \"" + PrintableText(hub_id) + "\" in NETMAIL.SYS is no DOS name!");
  Result<dosfs::File> file = dosfs::File::Open(*name, dosfs::OpenMode::kReadOnly);
  if (!file.ok()) CallerFail("Error Reading " + *name + " (the password for " + hub_id + ")!");
  dosfs::TextReader reader(&file.value(), 80);
  std::string line;
  const bool read = reader.ReadLine(&line);
  (void)file->Close();  // only read: a failed close loses nothing
  if (!read || TrimTrailingBlanks(line).empty()) CallerFail(*name + " holds no password!");
  if (line.size() > kMaxPasswordLength) {
    CallerFail("The password in " + *name + " is longer than " +
               std::to_string(kMaxPasswordLength) + " characters!");
  }
  return line;
}

// Waits kRedialPauseS seconds, or less when the minutes run out; false when
// F1 ended the wait.
bool RedialPause(int start_call, int wait_minutes) {
  const uint32_t start = MillisNow();
  while (ElapsedMillis(start) < static_cast<uint32_t>(kRedialPauseS) * 1000) {
    if (ElapsedMinutes(start_call) >= wait_minutes) return true;
    if (std::optional<Key> key = TakeKey()) {
      if (key->extended() && key->scan == keys::kF1) {
        Show("F1 pressed.  Wait.");
        return false;
      }
    }
    GiveAwayToNextSecond();
  }
  return true;
}

// The first 8 characters in upper case, as ids are compared.
std::string IdKey(std::string_view id) {
  return UpperCase(TrimTrailingBlanks(id.substr(0, std::min<size_t>(id.size(), 8))));
}

// The identification packet's fields: the node as NETMAIL.SYS and
// NETMAIL.CNF name it, what it asks for (Zmodem and ZIP unless named).
NodeIdent IdentFor(const NetmailConfig& config, const SystemControl& record,
                   const std::string& password) {
  NodeIdent ident;
  ident.Version = std::string(kPacketVersion);
  ident.NodeAddress = static_cast<int32_t>(DigitsOnlyNumber(config.NodeAddress));
  ident.NodeId = record.SystemId();
  ident.Password = password;
  ident.Protocol = record.Protocol().empty() ? "Z" : record.Protocol();
  ident.Archive = record.Archive().empty() ? "ZIP" : record.Archive();
  ident.FunctionNumber = record.Function();
  return ident;
}

// The port set to the connect speed (unless locked), and the call logged.
void TakeConnection(SerialPort& port, const NetmailConfig& config, const ConnectResult& connect,
                    const LocalTime& now) {
  LogLine("Hub answered: " + FormatTimeHhMmSs(now) + " " + FormatDateMmDdYy(now));
  TakeConnectSpeed(port, config, connect);
}

// Ends the program unless the hub called accepted the node.
void CheckAnswer(const NodeIdent& answer, const std::string& hub_id) {
  const char code = answer.ReturnCode;
  const std::string meaning(ReturnCodeMeaning(code));
  LogLine("Answer from " + PrintableText(answer.NodeId) + ": return code " +
          PrintableText(std::string(1, code)) + " (" + meaning + ")");
  if (code != '0') CallerFail("ERROR: " + hub_id + " rejected the call: " + meaning + ".");
  if (IdKey(answer.NodeId) != IdKey(hub_id)) {
    CallerFail("ERROR: the answer came from " + PrintableText(answer.NodeId) + ", not from " +
               hub_id + ".");
  }
  LogLine("Protocol settled: " + PrintableText(answer.Protocol) + ", archive " +
          PrintableText(answer.Archive) + ", function " + std::to_string(answer.FunctionNumber));
  LogLine("Node Identification Accepted!");
}

// What the hub settled, for QueryCtl and the transfer steps; the rest of the
// record stays as read.
void RecordAcceptance(SystemControl& record, const NodeIdent& answer, uint16_t speed) {
  record.SetSystemType('N');
  record.SetProtocol(answer.Protocol.substr(0, 3));
  record.SetArchive(answer.Archive.substr(0, 3));
  record.SetFunction(answer.FunctionNumber);
  record.SetConnectBps(speed);
  record.SetStartRun(static_cast<int16_t>(MinutesNow()));
}

}  // namespace

int LeafCallMain(Platform& platform) {
  Clock& clock = *platform.clock;
  const std::shared_ptr<CallerSession> session = StartCaller(
      *platform.ports,
      {.screen = kLeafCallScreenTitle, .log = kLeafCallLogTitle, .closing = kLeafCallClosingTitle},
      ReleaseNodeLine);
  SerialPort& port = *session->port;

  NetmailConfig config;
  SystemControl record;
  LoadCallerFiles(&config, &record);

  const std::string hub_id = record.ConnectId();
  const std::string node_id = record.SystemId();
  if (node_id.empty() || node_id.size() > 8) {
    CallerFail("NETMAIL.SYS holds no system id of up to 8 characters for this node!");
  }
  if (hub_id.empty()) CallerFail("NETMAIL.SYS names no hub to call!");
  const std::string password = ReadHubPassword(hub_id);

  const int wait_minutes = CallerMinutes(platform.args.params);

  session->initial_cd = SwitchOn("/CD");
  const bool initial_cd = session->initial_cd;
  const std::string number = TrimTrailingBlanks(record.PhoneNum());
  if (!initial_cd && number.empty())
    CallerFail("NETMAIL.SYS holds no number to dial for " + hub_id + "!");

  const NodeIdent ident = IdentFor(config, record, password);

  OpenCallerPort(platform, *session, config);
  // An event whose calling period has run out (a later call of the event).
  if (ElapsedMinutes(record.StartCall()) > wait_minutes) {
    CallerFail("Time out!  The " + std::to_string(wait_minutes) +
               " minutes of this event's calls are used up.");
  }
  LogLine("Calling " + hub_id + " as " + node_id + ": protocol " + ident.Protocol + ", archive " +
          ident.Archive + ", function " + std::to_string(ident.FunctionNumber) + ", password " +
          std::string(kPasswordMask));

  // Ends the program when the minutes are used up; otherwise waits out the
  // pause before the next try.
  auto before_redial = [&] {
    const std::string time_out = "Time out!  No connection with " + hub_id + " within " +
                                 std::to_string(wait_minutes) + " minutes.";
    if (ElapsedMinutes(record.StartCall()) >= wait_minutes) CallerFail(time_out);
    LogLine("Dialing again in " + std::to_string(kRedialPauseS) + " seconds");
    if (!RedialPause(record.StartCall(), wait_minutes)) CallerFail("F1 pressed.  Call abandoned.");
    if (ElapsedMinutes(record.StartCall()) >= wait_minutes) CallerFail(time_out);
  };

  ConnectResult connect;
  NodeExchangeResult result;
  for (int tries = 1;; ++tries) {
    if (initial_cd) {
      connect = TakenOverCall(config);
    } else {
      ShowAbortHint();
      LogLine("Dialing " + number + " (try " + std::to_string(tries) + ")");
      const DialOutcome dialled = DialNumber(port, number);
      LogLine("Result: " + (dialled.text.empty() ? std::string(DialResultText(dialled.result))
                                                 : PrintableText(dialled.text)));
      if (dialled.result == DialResult::kAbandoned) CallerFail("F1 pressed.  Call abandoned.");
      if (dialled.result != DialResult::kConnected) {
        if (!DialWorthRetrying(dialled.result)) {
          CallerFail("The modem refused the dial command " + DialCommand(number) + "!");
        }
        before_redial();
        continue;
      }
      connect = dialled.connect;
      TakeConnection(port, config, connect, clock.Now());
    }

    LogLine("Beginning handshake sequence");
    SerialNodeTransport line(port);
    NodeExchangeSettings settings;
    settings.signon_wait_ms = initial_cd ? 0 : kSignOnWaitS * 1000;
    NodeExchangeReport report;
    report.step = [](std::string_view text) { LogLine(text); };
    report.detail = [](std::string_view text) { Show(text); };
    result = RunNodeExchange(line, ident, settings, report);
    // A hub whose lines are all taken answers and says BUSY: as a busy
    // signal, it is worth another try.
    if (result.outcome == NodeOutcome::kHubBusy && !initial_cd) {
      LogLine("Result: BUSY (" + std::string(NodeOutcomeText(result.outcome)) + ")");
      HangUp(port);
      before_redial();
      continue;
    }
    // A line that drops before the hub said a word never reached the hub's
    // program (its modem gave up ringing, say): as NO CARRIER, worth another
    // try. Once the hub has spoken, a lost line ends the call.
    if (result.outcome == NodeOutcome::kLineDropped && !result.signed_on && result.ok_ms == 0 &&
        !initial_cd) {
      LogLine("Result: NO CARRIER (the line dropped before the hub's sign-on)");
      before_redial();
      continue;
    }
    if (result.outcome != NodeOutcome::kAnswered) {
      CallerFail("Call failed: " + std::string(NodeOutcomeText(result.outcome)) + ".");
    }
    break;
  }

  CheckAnswer(result.answer, hub_id);
  RecordAcceptance(record, result.answer, connect.speed);
  if (!SaveSystemControl(record)) CallerFail("Error writing NETMAIL.SYS!");
  const LocalTime now = clock.Now();
  LogLine("Connected to " + hub_id + " at " + FormatDateMmDdYy(now) + " " + FormatTimeHhMmSs(now));
  CloseLog(kLeafCallClosingTitle);
  Halt(0);
}

}  // namespace qp
