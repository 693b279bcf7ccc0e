/*
 * Binds the host platform and its port I/O together, then runs the call program on them.
 */
#include "axlecall/axlecall_main.h"
#include "platform/platform.h"
#include "platform/runtime.h"
#include "platform/serial/port_io.h"

int main(int argc, char** argv) {
  qp::Platform& platform = qp::MakeHostPlatform(argc, argv);
  platform.ports = &qp::serial::HostPortIo(platform);
  return qp::RunProgram([&] { return qp::AxleCallMain(platform); });
}
