/*
 * Answers an information request with exit code 0, or else runs QueryCtlMain on the host platform
 * and ends with RunProgram's result.
 */
#include "ctltools/ctl_tools.h"
#include "platform/platform.h"
#include "platform/program_info.h"
#include "platform/runtime.h"

int main(int argc, char** argv) {
  if (qp::AnswerInfoRequest(argc, argv, "queryctl", "QUERYCTL [/PROTOCOL | /P | /FUNCTION | /F]",
                            "Ends with the last call's protocol number (Z 26, P 16, G 7, B 2) or "
                            "function\nnumber from NETMAIL.SYS, for IF ERRORLEVEL.")) {
    return 0;
  }
  qp::Platform& platform = qp::MakeHostPlatform(argc, argv);
  // IF ERRORLEVEL n also holds for higher codes, so a batch file must test 26 before 16.
  return qp::RunProgram([&] { return qp::QueryCtlMain(platform); });
}
