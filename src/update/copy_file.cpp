#include "update/copy_file.h"

#include "platform/dosfs.h"

namespace qp {

int WriteCopy(std::string_view bytes, std::string_view target) {
  // A wildcard names no single file: the copy never becomes a deletion of
  // every file the pattern matches.
  if (target.find_first_of("*?") != std::string_view::npos) return dosfs::kAccessDenied;
  if (dosfs::IsDirectory(target)) return dosfs::kAccessDenied;
  return dosfs::ReplaceFile(target, bytes);
}

int CopyFile(std::string_view source, std::string_view target) {
  if (!dosfs::Exists(source) || dosfs::IsDirectory(source)) return dosfs::kFileNotFound;
  auto bytes = dosfs::ReadWholeFile(source);
  if (!bytes.ok()) return bytes.error();
  return WriteCopy(bytes.value(), target);
}

}  // namespace qp
