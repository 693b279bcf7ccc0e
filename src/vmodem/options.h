// qpmodem's command line: parsed into ModemOptions, or the exit it asks
// for (--help, --version, or a bad command line with its message).
#pragma once

#include <string>

#include "vmodem/modem.h"

namespace qp::vmodem {

struct ParsedCommandLine {
  enum class Action { kRun, kHelp, kVersion, kBad };
  Action action = Action::kRun;
  ModemOptions options;
  std::string error;  // kBad: what was wrong
};

ParsedCommandLine ParseModemCommandLine(int argc, const char* const* argv);

// The usage text --help prints.
const char* ModemUsage();

}  // namespace qp::vmodem
