/*
 * Answers calls in a loop until a node is accepted or the time is used up. Each pass gets a
 * ConnectResult, either from WaitForCall or, under /CD, from the call already up, and gives the
 * open port to Handshake. Handshake fills the same record that was loaded at start-up, and a true
 * result is what allows that record to be saved. The session object is shared with ReleaseHubLine,
 * so the flags and port it reads must stay current for the whole run.
 */
#include "axlecall/axlecall_main.h"

#include <memory>
#include <string>

#include "axlecall/handshake.h"
#include "common/activity_log.h"
#include "common/clock_fns.h"
#include "common/config.h"
#include "common/console.h"
#include "common/control_file.h"
#include "common/program_frame.h"
#include "common/text_util.h"
#include "comms/caller_frame.h"
#include "comms/modem_control.h"
#include "comms/serial_port.h"
#include "platform/platform.h"
#include "platform/runtime.h"

namespace qp {
namespace {

void SendLine(SerialPort& port, std::string_view text) {
  port.SendString(text);
  port.SendString("\r\n");
}

// The first line imitates a modem's connect message: 9600 with arq gives "CONNECT 9600/ARQ / "
// before the date, 2400 without it gives "CONNECT 2400 / ".
void SendSignOn(SerialPort& port, const NetmailConfig& config, const SystemControl& record,
                const ConnectResult& connect, const LocalTime& now) {
  SendLine(port, "CONNECT " + std::to_string(connect.speed) + (connect.arq ? "/ARQ " : " ") + "/ " +
                     FormatDateMmDdYyyy(now) + " (" + FormatTime12(now) + ") ");
  SendLine(port, "Quillpost Node Address: " + config.NodeAddress + " (" + record.SystemId() + ")");
  SendLine(port, "Mail Processing Enabled.  No Humans ALLOWED!");
}

// The hub's line at its end: hung up, and the modem off hook (busy to the
// next caller) unless the call was taken over.
void ReleaseHubLine(CallerSession& session) {
  SerialPort& port = *session.port;
  HangUp(port);
  if (!session.initial_cd) {
    Show("Going off hook...");
    Delay(2000);
    SendCommand(port, "ATH1");
  }
  port.Close();
}

}  // namespace

int AxleCallMain(Platform& platform) {
  Clock& clock = *platform.clock;
  const std::shared_ptr<CallerSession> session = StartCaller(
      *platform.ports,
      {.screen = kAxleCallScreenTitle, .log = kAxleCallLogTitle, .closing = kAxleCallClosingTitle},
      ReleaseHubLine);
  SerialPort& port = *session->port;

  NetmailConfig config;
  SystemControl record;
  LoadCallerFiles(&config, &record);
  // Changes the record in memory only; it reaches the disk with the save after an accepted
  // handshake.
  record.SetSystemType('H');

  const int wait_minutes = CallerMinutes(platform.args.params);
  // Kept in the session as well as in a local, because ReleaseHubLine sees only the session.
  session->initial_cd = SwitchOn("/CD");
  const bool initial_cd = session->initial_cd;
  OpenCallerPort(platform, *session, config);
  // The limit is passed only by more than the full count. Starting at minute 1430 with 30 allowed,
  // minute 20 after midnight gives -1410 + 1440 = 30 and goes on; minute 21 ends the run.
  if (ElapsedMinutes(record.StartCall()) > wait_minutes) {
    if (initial_cd) {
      HangUp(port);
      SendCommand(port, config.OffHookCommand);
    }
    Show("Time out!");
    Halt(99);
  }

  bool timed_out = false;
  do {
    // Stands only under /CD; in the other branch the result of WaitForCall replaces it.
    timed_out = ElapsedMinutes(record.StartCall()) > wait_minutes;
    ConnectResult connect;
    if (initial_cd) {
      connect = TakenOverCall(config);
    } else {
      ShowAbortHint();
      LogLine("Waiting for a call...");
      const CallResult call = WaitForCall(port, wait_minutes);
      timed_out = call.timed_out;
      connect = call.connect;
    }
    if (!timed_out) LogLine(connect.text);

    if (connect.speed != 0) {
      if (!initial_cd) {
        const LocalTime now = clock.Now();
        LogLine("Phone answered: " + FormatTimeHhMmSs(now) + " " + FormatDateMmDdYy(now));
        TakeConnectSpeed(port, config, connect);
        LogLine("Transmitting System Identification");
        SendSignOn(port, config, record, connect, clock.Now());
        Show("Flushing buffer ...");
        (void)port.WaitTransmitEmpty(kTransmitDrainLimitMs);
      }
      if (Handshake(port, config, platform.env, record)) {
        LogLine("Node Identification Validated!");
        const LocalTime now = clock.Now();
        LogLine("Connected to " + record.ConnectId() + " at " + FormatDateMmDdYy(now) + " " +
                FormatTimeHhMmSs(now));
        if (record.ConnectBps() == 0) record.SetConnectBps(connect.speed);
        // At most 1439, so the cast to 16 bits loses nothing.
        record.SetStartRun(static_cast<int16_t>(MinutesNow()));
        // Exit code 0 depends on the save: when it fails, the accepted call falls through to the
        // hang-up below.
        if (SaveSystemControl(record)) {
          CloseLog(kAxleCallClosingTitle);
          Halt(0);
        }
        ShowAlert("Error writing NETMAIL.SYS!");
      } else {
        LogLine("ERROR: Node Identification Rejected!");
        // Ends the loop, since there is no second call to wait for when the line was handed over.
        if (initial_cd) timed_out = true;
      }
    }
    HangUp(port);
    if (!timed_out) SendUntilOk(port, "AT");
  } while (!timed_out);
  Halt(99);
}

}  // namespace qp
