#include "ctltools/ctl_tools.h"
#include "platform/diagnostics.h"
#include "platform/platform.h"
#include "platform/program_info.h"
#include "platform/runtime.h"

int main(int argc, char** argv) {
  if (qp::AnswerInfoRequest(argc, argv, "showctl", "SHOWCTL",
                            "Shows every field of the system control file NETMAIL.SYS.")) {
    return 0;
  }
  qp::Platform& platform = qp::MakeHostPlatform(argc, argv);
  // An unreadable NETMAIL.SYS shows as an empty record with exit code 0:
  // standard error says why.
  qp::diagnostics::SayNotedAtEveryEnd();
  return qp::RunProgram([&] { return qp::ShowCtlMain(platform); });
}
