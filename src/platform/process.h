// Starting other programs with an argument vector, never through a shell.
#pragma once

#include <string>
#include <vector>

namespace qp {

// Runs `program` (a host path, or a name searched on PATH) with `args` and
// waits for it. Returns its exit code, or -1 when it could not be started.
int RunHostProcess(const std::string& program, const std::vector<std::string>& args);

// The host path of a program found on PATH ("" when none).
std::string FindOnPath(const std::string& name);

// The directory of the running executable.
std::string SelfDirectory();

// Splits a parameter text at blanks into words (empty words dropped).
std::vector<std::string> SplitAtBlanks(const std::string& text);

}  // namespace qp
