/*
 * Connects Install to the host: an information request is answered before any platform is built;
 * otherwise the platform receives its port access and process starter first, then InstallMain runs
 * under RunProgram.
 */
#include "install/install_main.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/program_info.h"
#include "platform/runtime.h"
#include "platform/serial/port_io.h"

int main(int argc, char** argv) {
  if (qp::AnswerInfoRequest(argc, argv, "install", "INSTALL",
                            "Asks for the system's settings and writes NETMAIL.CNF, WORK and the "
                            "mail\nevent batch files.")) {
    return 0;
  }
  qp::Platform& platform = qp::MakeHostPlatform(argc, argv);
  platform.ports = &qp::serial::HostPortIo(platform);
  platform.start_process = qp::RunHostProcess;
  return qp::RunProgram([&] { return qp::InstallMain(platform); });
}
