// HostPortIo(platform): the process's port I/O, made on first use. COMn is
// what QP_COMn names in the platform's environment, QP_COMn_CARRIER=
// result-codes takes its carrier from the result codes, and QP_LOCK_DIR (when
// set) is where serial devices are locked. What a port has to say goes to
// standard error as "PROGRAM: COM1 ...". The I/O threads wake the platform's
// clock so that a program waiting for the line returns from its Idle at once.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/diagnostics.h"
#include "platform/platform.h"
#include "platform/serial/host_port_io.h"

namespace qp::serial {

namespace {
PortIo* g_host_port_io = nullptr;

// Stops the I/O threads before static objects (the driver's among them) are
// destroyed. The object itself stays, answering as if no UART were there.
void StopHostIoThreads() { ShutDownPortIo(*g_host_port_io); }
}  // namespace

PortIo& HostPortIo(Platform& platform) {
  static PortIo* io = [&platform] {
    HostPortIoOptions options;
    // Called on the program's thread, at its first touch of the port.
    options.path_of = [&platform](int com) {
      const std::optional<std::string> value = platform.env.Get("QP_COM" + std::to_string(com));
      return DefaultComPath(com, value ? value->c_str() : nullptr);
    };
    options.carrier_from_result_codes = [&platform](int com) {
      const std::optional<std::string> value =
          platform.env.Get("QP_COM" + std::to_string(com) + "_CARRIER");
      return CarrierFromResultCodes(value ? value->c_str() : nullptr);
    };
    options.lock_dir = platform.env.Get("QP_LOCK_DIR").value_or("");
    // Held while the program owns the full screen (diagnostics.h).
    options.report = [](const std::string& text) { diagnostics::Say(text); };
    Clock* clock = platform.clock;
    options.wake = [clock] {
      if (clock != nullptr) clock->Wake();
    };
    g_host_port_io = MakeHostPortIo(std::move(options)).release();
    std::atexit(StopHostIoThreads);
    return g_host_port_io;
  }();
  return *io;
}

}  // namespace qp::serial
