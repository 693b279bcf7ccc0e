#include "axlecall/axlecall_main.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>

#include "common/console.h"
#include "axlecall/handshake.h"
#include "comms/modem_control.h"
#include "comms/serial_port.h"
#include "common/activity_log.h"
#include "common/clock_fns.h"
#include "common/config.h"
#include "common/control_file.h"
#include "common/program_frame.h"
#include "common/text_util.h"
#include "platform/platform.h"
#include "platform/runtime.h"

namespace qp {
namespace {

constexpr int kDefaultWaitMinutes = 30;

// What the termination handler needs once the program body has unwound.
struct Session {
  explicit Session(serial::PortIo& io) : port(std::make_shared<SerialPort>(io)) {}
  std::shared_ptr<SerialPort> port;
  bool initial_cd = false;
};

void SendLine(SerialPort& port, std::string_view text) {
  port.SendString(text);
  port.SendString("\r\n");
}

void SendSignOn(SerialPort& port, const NetmailConfig& config, const SystemControl& record,
                const ConnectResult& connect, const LocalTime& now) {
  SendLine(port, "CONNECT " + std::to_string(connect.speed) + (connect.arq ? "/ARQ " : " ") + "/ " +
                     FormatDateMmDdYyyy(now) + " (" + FormatTime12(now) + ") ");
  SendLine(port, "Quillpost Node Address: " + config.NodeAddress + " (" + record.SystemId() + ")");
  SendLine(port, "Mail Processing Enabled.  No Humans ALLOWED!");
}

void InstallAxleCallHandler(std::shared_ptr<Session> session) {
  AddTerminationHandler([session](ExitState& state) {
    // A sysop reading the log learns why a waiting hub stopped.
    if (state.signal != 0) LogLine("Ended by " + InterruptSignalName(state.signal));
    CloseLog(kAxleCallClosingTitle);
    if (state.exit_code < 82 || state.exit_code > 99) return;
    SerialPort& port = *session->port;
    HangUp(port);
    if (!session->initial_cd) {
      Show("Going off hook...");
      Delay(2000);
      SendCommand(port, "ATH1");
    }
    port.Close();
  });
}

}  // namespace

int WaitMinutesFrom(std::string_view param) {
  const std::string text = TrimTrailingBlanks(param);
  if (text.empty()) return kDefaultWaitMinutes;
  int16_t minutes = 0;  // a DOS integer
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (*first == '+') ++first;
  const auto [end, error] = std::from_chars(first, last, minutes);
  if (error != std::errc() || end != last || first == last) return kDefaultWaitMinutes;
  return minutes;
}

int AxleCallMain(Platform& platform) {
  serial::PortIo& io = *platform.ports;
  Clock& clock = *platform.clock;
  InstallErrorHandler();
  auto session = std::make_shared<Session>(io);
  InstallSerialDriver(session->port);
  InstallAxleCallHandler(session);
  SerialPort& port = *session->port;

  OpenLog(kAxleCallLogTitle);
  ShowBanner(kAxleCallScreenTitle);

  NetmailConfig config;
  if (LoadNetmailConfig(&config) != 0) {
    LogLine("\a\a");
    LogLine("Error Reading " + ConfigFileName() + " file!");
    Halt(99);
  }
  SystemControl record;
  if (!LoadSystemControl(&record)) {
    LogLine("\a\a");
    LogLine("Error Reading NETMAIL.SYS file!");
    Halt(99);
  }
  record.SetSystemType('H');
  if (record.StartCall() == 0) record.SetStartCall(static_cast<int16_t>(MinutesNow()));

  const std::vector<std::string>& params = platform.args.params;
  const int wait_minutes = WaitMinutesFrom(params.empty() ? std::string_view() : params[0]);

  Show(std::string(UartTypeName(DetectUart(io, config.ComPort))) + " UART detected.");
  session->initial_cd = SwitchOn("/CD");
  const bool initial_cd = session->initial_cd;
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
    timed_out = ElapsedMinutes(record.StartCall()) > wait_minutes;
    ConnectResult connect;
    if (initial_cd) {
      LogLine("Connected!");
      connect.speed = config.PortSpeed;
      connect.text = "ALREADY ON LINE";
    } else {
      Show();
      Show("Press F1 to abort.");
      Show();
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
        if (config.PortLocked) {
          LogLine("Port Locked at = " + std::to_string(config.PortSpeed));
        } else {
          port.SetSpeed(connect.speed);
          LogLine("Port set at    = " + std::to_string(connect.speed));
        }
        LogLine("ConnectSpeed   = " + std::to_string(connect.speed));
        if (connect.arq) LogLine("ARQ            = Enabled");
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
        record.SetStartRun(static_cast<int16_t>(MinutesNow()));
        if (SaveSystemControl(record)) {
          CloseLog(kAxleCallClosingTitle);
          Halt(0);
        }
        ShowAlert("Error writing NETMAIL.SYS!");
      } else {
        LogLine("ERROR: Node Identification Rejected!");
        if (initial_cd) timed_out = true;
      }
    }
    HangUp(port);
    if (!timed_out) SendUntilOk(port, "AT");
  } while (!timed_out);
  Halt(99);
}

}  // namespace qp
