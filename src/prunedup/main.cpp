/*
 * Answers a request for program information, or else runs the trim on the host platform and exits
 * with the code RunProgram returns.
 */
#include "platform/platform.h"
#include "platform/program_info.h"
#include "platform/runtime.h"
#include "prunedup/prunedup.h"

int main(int argc, char** argv) {
  // Comes first, so that asking for information never reaches PruneDupMain, which changes the
  // database.
  if (qp::AnswerInfoRequest(argc, argv, "prunedup", "PRUNEDUP NumberToKeep",
                            "Keeps the last NumberToKeep records of the CRC database (CRC.DAT, "
                            "CRC.IX) and\nrebuilds its index.")) {
    return 0;
  }
  qp::Platform& platform = qp::MakeHostPlatform(argc, argv);
  return qp::RunProgram([&] { return qp::PruneDupMain(platform); });
}
