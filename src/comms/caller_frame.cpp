/*
 * Takes a calling program from its start to a line that is ready for use. StartCaller comes first,
 * since its termination handler closes the log and releases the line for the failures that later
 * steps end with Halt(99). The session is shared with that handler, and its initial_cd must be set
 * before OpenCallerPort, which picks between opening a fresh line and taking over a call.
 */
#include "comms/caller_frame.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "common/activity_log.h"
#include "common/clock_fns.h"
#include "common/console.h"
#include "common/program_frame.h"
#include "common/text_util.h"
#include "platform/runtime.h"

namespace qp {

std::shared_ptr<CallerSession> StartCaller(serial::PortIo& io, const CallerTitles& titles,
                                           LineRelease release) {
  InstallErrorHandler();
  auto session = std::make_shared<CallerSession>(io);
  InstallSerialDriver(session->port);
  // The handler runs after the program body has unwound, so it holds its own reference to the
  // session and thereby the port. The closing title is only a view: its characters must last as
  // long as the program. The log is closed before release runs, and an exit code such as 0 or 255
  // skips release.
  AddTerminationHandler(
      [session, closing = titles.closing, release = std::move(release)](ExitState& state) {
        // A sysop reading the log learns why a waiting caller stopped.
        if (state.signal != 0) LogLine("Ended by " + InterruptSignalName(state.signal));
        CloseLog(closing);
        if (state.exit_code < 82 || state.exit_code > 99) return;
        release(*session);
      });
  OpenLog(titles.log);
  ShowBanner(titles.screen);
  return session;
}

void CallerFail(std::string_view text) {
  LogLine("\a\a");
  LogLine(text);
  Halt(99);
}

void LoadCallerFiles(NetmailConfig* config, SystemControl* record) {
  if (LoadNetmailConfig(config) != 0) CallerFail("Error Reading " + ConfigFileName() + " file!");
  if (!LoadSystemControl(record)) CallerFail("Error Reading NETMAIL.SYS file!");
  // A StartCall of 0 counts as not set. Only the record in memory changes; saving it is left to
  // the caller.
  if (record->StartCall() == 0) record->SetStartCall(static_cast<int16_t>(MinutesNow()));
}

int CallerMinutesFrom(std::string_view param) {
  const std::string text = TrimTrailingBlanks(param);
  if (text.empty()) return kCallerDefaultMinutes;
  int16_t minutes = 0;  // a DOS integer
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars accepts a minus sign but no plus sign, so the plus is skipped by hand. "+45" gives
  // 45, "45x" and "40000" (beyond 16 bits) give 30, and "0" or "-5" come back as they are.
  if (*first == '+') ++first;
  const auto [end, error] = std::from_chars(first, last, minutes);
  if (error != std::errc() || end != last || first == last) return kCallerDefaultMinutes;
  return minutes;
}

int CallerMinutes(const std::vector<std::string>& params) {
  return CallerMinutesFrom(params.empty() ? std::string_view() : params[0]);
}

void OpenCallerPort(Platform& platform, CallerSession& session, const NetmailConfig& config) {
  SerialPort& port = *session.port;
  const bool initial_cd = session.initial_cd;
  Show(std::string(UartTypeName(DetectUart(*platform.ports, config.ComPort))) + " UART detected.");
  // The result is held back so that a missing carrier is reported first under /CD; a failed open
  // is dealt with once the window is set.
  const int open_result = port.Open(config.ComPort);
  if (initial_cd && !port.CarrierDetect()) {
    LogLine("InitialCD enabled but no CD present!");
    LogLine("Aborting this session!");
    Halt(99);
  }
  // A call taken over from a front end: DTR up at once (the front end had it
  // up), so the modem keeps the call and one DTR drop hangs it up.
  if (initial_cd) port.RaiseDtr();
  if (!initial_cd && open_result == kOpenOk) {
    LogLine("Opening Com port COM" + std::to_string(config.ComPort) + " " +
            std::to_string(config.PortSpeed) + ":N:8:1");
    Show();
    port.RaiseDtr();
    port.SetSpeed(config.PortSpeed);
    port.SetLine(0, 1);
  }
  Screen& screen = *platform.screen;
  // Capped at 23 so that the window's top row never falls below its bottom row.
  screen.SetWindow(std::min(screen.cursor_row(), 23), 1, 23, Screen::kCols);
  if (open_result != kOpenOk) {
    LogLine("Error opening COM" + std::to_string(config.ComPort) + " at " +
            std::to_string(config.PortSpeed));
    Halt(99);
  }
  if (!initial_cd) {
    LogLine("Initializing the modem " + config.ModemInit);
    SendUntilOk(port, config.ModemInit);
  }
}

void ShowAbortHint() {
  Show();
  Show("Press F1 to abort.");
  Show();
}

ConnectResult TakenOverCall(const NetmailConfig& config) {
  LogLine("Connected!");
  ConnectResult connect;
  connect.speed = config.PortSpeed;
  connect.text = "ALREADY ON LINE";
  return connect;
}

void TakeConnectSpeed(SerialPort& port, const NetmailConfig& config, const ConnectResult& connect) {
  // With PortSpeed 19200 and a connect speed of 2400, a locked port stays at 19200 and an unlocked
  // one moves to 2400.
  if (config.PortLocked) {
    LogLine("Port Locked at = " + std::to_string(config.PortSpeed));
  } else {
    port.SetSpeed(connect.speed);
    LogLine("Port set at    = " + std::to_string(connect.speed));
  }
  LogLine("ConnectSpeed   = " + std::to_string(connect.speed));
  if (connect.arq) LogLine("ARQ            = Enabled");
}

}  // namespace qp
