/*
 * Builds the host platform and runs AxleCallMain on it. A request for program information is
 * answered first and returns 0 without creating a platform. The ports must be set before
 * RunProgram, since AxleCallMain dereferences them as it starts.
 */
#include "axlecall/axlecall_main.h"
#include "platform/platform.h"
#include "platform/program_info.h"
#include "platform/runtime.h"
#include "platform/serial/port_io.h"

int main(int argc, char** argv) {
  if (qp::AnswerInfoRequest(
          argc, argv, "axlecall", "AXLECALL [minutes] [/CD] [/DISABLELOG] [/NOSCREEN]",
          "The hub's communications program: waits for a node's call on the COM port "
          "of\nNETMAIL.CNF, identifies the node and records the call in NETMAIL.SYS.\nExit code 0 "
          "when the node was accepted (line left up), 99 otherwise.")) {
    return 0;
  }
  qp::Platform& platform = qp::MakeHostPlatform(argc, argv);
  platform.ports = &qp::serial::HostPortIo(platform);
  return qp::RunProgram([&] { return qp::AxleCallMain(platform); });
}
