// The host's port I/O behind HostPortIo(platform): a UART model per COM port whose
// device is opened on the driver's first touch of the port, one I/O thread per
// device that serves it and runs the installed interrupt handler for what the
// device raises (the program's thread runs it for what the program raises),
// always with the interrupts-off lock held, received bytes paced to the
// driver's ring (receive_window.h), and an 8259 model shared by the ports.
// Made directly by tests with their own port paths and wake-up.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/serial/port_io.h"

namespace qp::serial {

struct HostPortIoOptions {
  // The host path behind COMn (1..4); "" means no UART.
  std::function<std::string(int com)> path_of;
  // Whether COMn takes its carrier from the modem's result codes (a modem or
  // pseudo terminal without carrier detect); unset means no port does.
  std::function<bool(int com)> carrier_from_result_codes;
  // Where serial devices are locked; "" for the system's lock directory.
  std::string lock_dir;
  // How often the path of a lost qpmodem line is looked at.
  int line_poll_ms = 500;
  // Takes one line for the sysop (standard error): why a port has no UART,
  // a qpmodem line lost or back. Unset: nothing is said.
  std::function<void(const std::string&)> report;
  // Called from an I/O thread after the handler ran or the modem lines
  // changed, so that a waiting program wakes up.
  std::function<void()> wake;
};

std::unique_ptr<PortIo> MakeHostPortIo(HostPortIoOptions options);

// Stops the I/O threads of a port I/O made by MakeHostPortIo and closes its
// devices (buffered output written out, DTR left as it is); afterwards no
// UART answers. Other port I/O is left alone.
void ShutDownPortIo(PortIo& io);

// What QP_COMn names, or /dev/ttyS<n-1> when it is unset.
std::string DefaultComPath(int com, const char* qp_com_value);
// Whether a QP_COMn_CARRIER value asks for carrier from result codes
// ("result-codes"); anything else, or unset, means the device's DCD.
bool CarrierFromResultCodes(const char* qp_com_carrier_value);

}  // namespace qp::serial
