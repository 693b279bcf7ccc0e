/*
 * Keeps a private copy of the process environment as NAME=value strings and works out the
 * program's path and parameters. Get and Set scan the entries in order with the same exact-case
 * name test, so both act on the first match. Changes made through Set stay in the copy and do not
 * reach environ.
 */
#include "platform/env.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

namespace qp {

Environment Environment::FromHost() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return Environment(std::move(entries));
}

std::optional<std::string> Environment::Get(std::string_view name) const {
  for (const std::string& entry : entries_) {
    // The size test comes first so that indexing at name.size() stays inside the entry. "A=" still
    // passes for "A" and gives an empty value, which differs from nullopt.
    if (entry.size() > name.size() && entry[name.size()] == '=' &&
        std::string_view(entry).substr(0, name.size()) == name) {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

std::string Environment::GetOr(std::string_view name, std::string_view fallback) const {
  auto value = Get(name);
  return value ? *value : std::string(fallback);
}

void Environment::Set(std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  for (std::string& e : entries_) {
    if (e.size() > name.size() && e[name.size()] == '=' &&
        std::string_view(e).substr(0, name.size()) == name) {
      e = std::move(entry);
      return;
    }
  }
  entries_.push_back(std::move(entry));
}

ProgramArgs ProgramArgs::FromMain(int argc, char** argv) {
  ProgramArgs args;
  if (argc > 0 && argv[0] != nullptr) args.program_path = argv[0];
  for (int i = 1; i < argc; ++i) args.params.emplace_back(argv[i]);
  return args;
}

ProgramArgs ProgramArgs::FromHost(int argc, char** argv) {
  ProgramArgs args = FromMain(argc, argv);
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n > 0) {
    // readlink writes no terminating zero, so the length has to come from n.
    args.program_path.assign(path, static_cast<size_t>(n));
  } else if (args.program_path.find('/') != std::string::npos &&
             realpath(args.program_path.c_str(), path) != nullptr) {
    args.program_path = path;  // hosts without /proc: the path as typed, made absolute
  }
  return args;
}

}  // namespace qp
