/*
 * Builds the host platform, then runs ShowCtlMain inside RunProgram and returns its result.
 */
#include "ctltools/ctl_tools.h"
#include "platform/platform.h"
#include "platform/runtime.h"

int main(int argc, char** argv) {
  qp::Platform& platform = qp::MakeHostPlatform(argc, argv);
  return qp::RunProgram([&] { return qp::ShowCtlMain(platform); });
}
