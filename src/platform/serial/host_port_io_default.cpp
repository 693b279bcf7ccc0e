// HostPortIo(): the process's port I/O, made on first use. COMn is what
// QP_COMn names in the current platform's environment (else the process's);
// the I/O threads wake the current platform's clock so that a program waiting
// for the line returns from its Idle at once.
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "platform/serial/host_port_io.h"

namespace qp::serial {

namespace {
PortIo* g_host_port_io = nullptr;

// Stops the I/O threads before static objects (the driver's among them) are
// destroyed. The object itself stays, answering as if no UART were there.
void ShutDownHostPortIo() { ShutDownPortIo(*g_host_port_io); }
}  // namespace

PortIo& HostPortIo() {
  static PortIo* io = [] {
    HostPortIoOptions options;
    // Called on the program's thread, at its first touch of the port.
    options.path_of = [](int com) {
      const std::string name = "QP_COM" + std::to_string(com);
      if (Platform* p = CurrentPlatformIfAny()) {
        if (auto value = p->env.Get(name)) return DefaultComPath(com, value->c_str());
      }
      return DefaultComPath(com, std::getenv(name.c_str()));
    };
    options.wake = [] {
      if (Platform* p = CurrentPlatformIfAny(); p && p->clock) p->clock->Wake();
    };
    g_host_port_io = MakeHostPortIo(std::move(options)).release();
    std::atexit(ShutDownHostPortIo);
    return g_host_port_io;
  }();
  return *io;
}

}  // namespace qp::serial
