// The answer to a lone "--help" or "--version" on a program's command line,
// given before the program builds its platform: nothing is read, written or
// drawn, and the caller ends with 0. A batch file never passes these words,
// so no program loses a parameter it used to take (PRUNEDUP would otherwise
// read "--help" as NumberToKeep 0).
#pragma once

#include <string_view>

namespace qp {

// True when argv holds exactly one parameter, "--help" or "--version", and
// the answer was written to standard output: "usage: <usage>" and the
// summary, or "<name> <project version>".
bool AnswerInfoRequest(int argc, char** argv, std::string_view name, std::string_view usage,
                       std::string_view summary);

}  // namespace qp
