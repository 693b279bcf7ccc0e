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
  // The old target stays whole until the copy takes its place. Build mode
  // copies to every node in one directory and syncs it once after the last.
  auto out = dosfs::ReplacementFile::Begin(target);
  if (!out.ok()) return out.error();
  if (int rc = out->Write(bytes); rc != 0) return rc;  // the replacement is abandoned
  return out->Commit(dosfs::DirectorySync::kByCaller);
}

int CopyFile(std::string_view source, std::string_view target) {
  if (!dosfs::Exists(source) || dosfs::IsDirectory(source)) return dosfs::kFileNotFound;
  auto bytes = dosfs::ReadWholeFile(source);
  if (!bytes.ok()) return bytes.error();
  return WriteCopy(source, bytes.value(), target);
}

}  // namespace qp
