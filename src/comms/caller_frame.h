// The frame AxleCall (the hub) and LeafCall (the node) share around their
// calls: the program's start (error handler, serial driver, termination
// handler, activity log, banner), NETMAIL.CNF and NETMAIL.SYS read, the
// minutes parameter, the COM port opened and the modem initialised (or a call
// taken over under /CD), and the connect speed taken. What each caller does
// on the call itself stays in its own program.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/config.h"
#include "common/control_file.h"
#include "comms/modem_control.h"
#include "comms/serial_port.h"
#include "platform/platform.h"

namespace qp {

struct CallerTitles {
  std::string_view screen;   // the banner
  std::string_view log;      // the log's opening line
  std::string_view closing;  // the log's closing line
};

// What the termination handler needs once the program body has unwound.
struct CallerSession {
  explicit CallerSession(serial::PortIo& io) : port(std::make_shared<SerialPort>(io)) {}
  std::shared_ptr<SerialPort> port;
  bool initial_cd = false;  // /CD: a call a front end made, taken over
};

// How a caller leaves the line when it ends with an exit code from 82 to 99.
using LineRelease = std::function<void(CallerSession& session)>;

// Installs the error handler, the serial driver on a new session's port and
// the termination handler (an interrupt signal logged, the log closed with
// titles.closing, then `release` for an exit code from 82 to 99); opens the
// log and shows the banner.
// REQUIRES: io outlives the program run (termination handlers included).
std::shared_ptr<CallerSession> StartCaller(serial::PortIo& io, const CallerTitles& titles,
                                           LineRelease release);

// Two bells and `text` in the log, then exit code 99.
[[noreturn]] void CallerFail(std::string_view text);

// NETMAIL.CNF and NETMAIL.SYS read (a file that cannot be read ends with 99),
// and StartCall set to now unless an earlier call of the event set it.
void LoadCallerFiles(NetmailConfig* config, SystemControl* record);

inline constexpr int kCallerDefaultMinutes = 30;

// Parameter 1 as minutes (trailing blanks ignored), or 30.
int CallerMinutesFrom(std::string_view param);
// The minutes of the program's parameters (the first one), or 30.
int CallerMinutes(const std::vector<std::string>& params);

// The UART named on the screen, COM<n> of NETMAIL.CNF opened at its speed and
// the modem initialised with its init string; under session.initial_cd the
// carrier is checked and DTR raised, and the modem is left alone. The screen's
// window starts below the banner. No carrier under /CD, or a port that does
// not open, ends with 99.
void OpenCallerPort(Platform& platform, CallerSession& session, const NetmailConfig& config);

// "Press F1 to abort." between blank lines, before the caller waits or dials.
void ShowAbortHint();

// The call a front end made (/CD), logged and taken at the port speed.
ConnectResult TakenOverCall(const NetmailConfig& config);

// The port set to the connect speed unless NETMAIL.CNF locks it; the speeds
// (and ARQ) logged.
void TakeConnectSpeed(SerialPort& port, const NetmailConfig& config, const ConnectResult& connect);

}  // namespace qp
