#include "update/copy_file.h"

#include "platform/dosfs.h"

namespace qp {

int WriteCopy(std::string_view source, std::string_view bytes, std::string_view target) {
  // A wildcard names no single file, and a copy never replaces its own
  // source: such a target is refused untouched.
  if (target.find_first_of("*?") != std::string_view::npos || dosfs::SameFile(source, target)) {
    return dosfs::kAccessDenied;
  }
  if (dosfs::IsDirectory(target)) return dosfs::kAccessDenied;
  return dosfs::ReplaceFile(target, bytes);
}

int CopyFile(std::string_view source, std::string_view target) {
  if (!dosfs::Exists(source) || dosfs::IsDirectory(source)) return dosfs::kFileNotFound;
  auto bytes = dosfs::ReadWholeFile(source);
  if (!bytes.ok()) return bytes.error();
  return WriteCopy(source, bytes.value(), target);
}

}  // namespace qp
