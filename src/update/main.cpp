/*
 * Sets up the host platform, then returns RunProgram's result for UpdateMain as exit status.
 */
#include "platform/platform.h"
#include "platform/runtime.h"
#include "update/update_main.h"

int main(int argc, char** argv) {
  qp::Platform& platform = qp::MakeHostPlatform(argc, argv);
  return qp::RunProgram([&] { return qp::UpdateMain(platform); });
}
