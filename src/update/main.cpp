/*
 * Answers an information request and exits with 0 before the platform is made; otherwise makes it
 * and runs the update body inside RunProgram, whose result is the exit code.
 */
#include "platform/platform.h"
#include "platform/program_info.h"
#include "platform/runtime.h"
#include "update/update_main.h"

int main(int argc, char** argv) {
  if (qp::AnswerInfoRequest(argc, argv, "update", "UPDATE [/B | /BUILD] [/NOSCREEN] [/DISABLELOG]",
                            "Writes the calling node's message base pointer file (<node>.PTR); "
                            "/BUILD writes\nit for every node with a .NOD file.")) {
    return 0;
  }
  qp::Platform& platform = qp::MakeHostPlatform(argc, argv);
  return qp::RunProgram([&] { return qp::UpdateMain(platform); });
}
