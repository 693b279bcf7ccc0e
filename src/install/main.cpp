#include "install/install_main.h"
#include "platform/platform.h"
#include "platform/runtime.h"

int main(int argc, char** argv) {
  qp::MakeHostPlatform(argc, argv);
  return qp::RunProgram([] { return qp::InstallMain(); });
}
