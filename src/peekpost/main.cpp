/*
 * Answers an information request with exit code 0 before any platform is made; otherwise runs the
 * dump and returns RunProgram's result as exit code.
 */
#include "peekpost/peekpost.h"
#include "platform/platform.h"
#include "platform/program_info.h"
#include "platform/runtime.h"

int main(int argc, char** argv) {
  if (qp::AnswerInfoRequest(argc, argv, "peekpost", "PEEKPOST messagefile [/CARD]",
                            "Dumps a message packet or message base as text into MESSAGES.OUT.")) {
    return 0;
  }
  qp::Platform& platform = qp::MakeHostPlatform(argc, argv);
  return qp::RunProgram([&] { return qp::PeekPostMain(platform); });
}
