/*
 * Matches the lone parameter against two fixed words and builds the full answer before writing, so
 * a refusal prints nothing.
 */
#include "platform/program_info.h"

#include <cstdio>
#include <string>

namespace qp {

bool AnswerInfoRequest(int argc, char** argv, std::string_view name, std::string_view usage,
                       std::string_view summary) {
  // argc counts the program name too: "--help x" gives 3 and is refused.
  if (argc != 2 || argv[1] == nullptr) return false;
  const std::string_view word = argv[1];
  std::string text;
  if (word == "--version") {
    text = std::string(name) + " " + QP_VERSION + "\n";
  } else if (word == "--help") {
    text = "usage: " + std::string(usage) + "\n" + std::string(summary) + "\nSee quillpost-" +
           std::string(name) + "(1).\n";
  } else {
    return false;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Empties stdio's buffer now, so the output doesn't wait for a normal exit.
  std::fflush(stdout);
  return true;
}

}  // namespace qp
