/*
 * Builds two in-memory file sets: one by generating a small database in a temporary directory, one
 * by picking files from the sample tree.
 */
#include "sweep_inputs.h"

#include <string>

#include "crc_database.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace qp::reliability {

Files SmallCrcDatabase() {
  const testing::TempDir dir;
  crcdb::GenerateOptions options;
  options.dir = dir.path();
  options.records = 60;
  options.deleted = 0.1;
  options.duplicates = 0.1;
  TestPlatform tp;
  // A failed generation gives an empty set, not an error, so that is what a caller would see.
  if (crcdb::GenerateCrcDatabase(options).error != 0) return {};
  return ReadTree(dir.path());
}

Files UpdateStart() {
  const Files samples = ReadTree(std::string(QP_SOURCE_DIR) + "/samples/msgbase");
  Files kept;
  for (const auto& [name, bytes] : samples) {
    if (name.starts_with("bbs/") || name.ends_with(".NOD") || name == "NETMAIL.SYS") {
      kept[name] = bytes;
    }
  }
  kept["bbs/UPDATE.CNF"] = samples.at("NETMAIL.CNF");
  return kept;
}

}  // namespace qp::reliability
