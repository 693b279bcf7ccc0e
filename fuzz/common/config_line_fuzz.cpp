// ReadConfigLine over a settings file of arbitrary bytes: every value line is
// at most 255 characters, holds no ";" and is trimmed of codes 0 to 32.
#include <cstdlib>

#include "common/config.h"
#include "fuzz_support.h"
#include "platform/dosfs.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qp::fuzz::EnterWorkDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qp::fuzz::WriteFile("SETTINGS.DAT", qp::fuzz::AsText(data, size));
  auto file = qp::dosfs::File::Open("SETTINGS.DAT", qp::dosfs::OpenMode::kReadOnly);
  if (!file.ok()) abort();
  qp::dosfs::TextReader reader(&file.value());
  // Each call consumes at least one line, so size + 1 calls reach the end.
  for (size_t i = 0; i <= size + 1; ++i) {
    const std::string line = qp::ReadConfigLine(reader);
    if (line.size() > 255 || line.find(';') != std::string::npos) abort();
    if (!line.empty() &&
        (static_cast<uint8_t>(line.front()) <= 32 || static_cast<uint8_t>(line.back()) <= 32)) {
      abort();
    }
    if (line.empty() && reader.eof()) break;
  }
  return 0;
}
