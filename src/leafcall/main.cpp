/*
 * Answers an information request, or else runs the LeafCall body on the host platform and returns
 * RunProgram's result as the exit code.
 */
#include "leafcall/leafcall_main.h"
#include "platform/platform.h"
#include "platform/program_info.h"
#include "platform/runtime.h"
#include "platform/serial/port_io.h"

int main(int argc, char** argv) {
  // Tested first, so a request for information ends before any port is set up.
  if (qp::AnswerInfoRequest(
          argc, argv, "leafcall", "LEAFCALL [minutes] [/CD] [/DISABLELOG] [/NOSCREEN]",
          "The node's communications program (our own LeafCall): calls the hub that\n"
          "NETMAIL.SYS names on the COM port of NETMAIL.CNF, redialling until the minutes\n"
          "(default 30) are used up, or takes over a call that is up (/CD), and identifies\n"
          "the node with the password in <HUB>.NOD. Exit code 0 when the hub accepted the\n"
          "node (line left up, NETMAIL.SYS holds the settled protocol and function), 99\n"
          "for every other end.")) {
    return 0;
  }
  qp::Platform& platform = qp::MakeHostPlatform(argc, argv);
  // Must precede RunProgram: the body needs the ports, and its termination handlers still use them
  // to hang up.
  platform.ports = &qp::serial::HostPortIo(platform);
  return qp::RunProgram([&] { return qp::LeafCallMain(platform); });
}
