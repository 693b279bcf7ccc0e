#include <cstdio>
#include <string>
#include <vector>

#include "formctl.h"
#include "platform/platform.h"
#include "platform/runtime.h"

int main(int argc, char** argv) {
  // Help and version go to a plain standard output, before the screen
  // takes the terminal.
  if (auto text = qp::FormCtlInfoText(std::vector<std::string>(argv + 1, argv + argc))) {
    std::fputs(text->c_str(), stdout);
    return 0;
  }
  qp::Platform& platform = qp::MakeHostPlatform(argc, argv);
  return qp::RunProgram([&platform] { return qp::FormCtlMain(platform); });
}
