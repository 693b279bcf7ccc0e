#include <cstdio>
#include <string>
#include <vector>

#include "leafcall/leafcall_main.h"
#include "platform/platform.h"
#include "platform/runtime.h"
#include "platform/serial/port_io.h"

int main(int argc, char** argv) {
  // Help and version go to a plain standard output, before the screen
  // takes the terminal.
  if (auto text = qp::LeafCallInfoText(std::vector<std::string>(argv + 1, argv + argc))) {
    std::fputs(text->c_str(), stdout);
    return 0;
  }
  qp::Platform& platform = qp::MakeHostPlatform(argc, argv);
  platform.ports = &qp::serial::HostPortIo(platform);
  return qp::RunProgram([&] { return qp::LeafCallMain(platform); });
}
