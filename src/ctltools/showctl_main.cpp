#include "ctltools/ctl_tools.h"
#include "platform/platform.h"
#include "platform/program_info.h"
#include "platform/runtime.h"

int main(int argc, char** argv) {
  if (qp::AnswerInfoRequest(argc, argv, "showctl", "SHOWCTL",
                            "Shows every field of the system control file NETMAIL.SYS.")) {
    return 0;
  }
  qp::Platform& platform = qp::MakeHostPlatform(argc, argv);
  return qp::RunProgram([&] { return qp::ShowCtlMain(platform); });
}
