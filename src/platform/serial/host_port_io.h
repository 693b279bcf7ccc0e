// The host's port I/O behind HostPortIo(platform): a UART model per COM port whose
// device is opened on the driver's first touch of the port, one I/O thread per
// device that runs the installed interrupt handler with the interrupts-off
// lock held, and an 8259 model shared by the ports. Made directly by tests
// with their own port paths and wake-up.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/serial/port_io.h"

namespace qp::serial {

struct HostPortIoOptions {
  // The host path behind COMn (1..4); "" means no UART.
  std::function<std::string(int com)> path_of;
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

}  // namespace qp::serial
