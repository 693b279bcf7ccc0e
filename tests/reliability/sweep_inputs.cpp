#include "sweep_inputs.h"

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "crc_database.h"
#include "support/test_platform.h"

namespace qp::reliability {

Files SmallCrcDatabase() {
  char templ[] = "/tmp/qp-crc-XXXXXX";
  const std::string dir = mkdtemp(templ);
  crcdb::GenerateOptions options;
  options.dir = dir;
  options.records = 60;
  options.deleted = 0.1;
  options.duplicates = 0.1;
  Files files;
  {
    TestPlatform tp;
    if (crcdb::GenerateCrcDatabase(options).error == 0) files = ReadTree(dir);
  }
  std::filesystem::remove_all(dir);
  return files;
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
