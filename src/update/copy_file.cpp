#include "update/copy_file.h"

#include <vector>

#include "platform/dosfs.h"

namespace qp {

int CopyFile(std::string_view source, std::string_view target) {
  if (!dosfs::Exists(source) || dosfs::IsDirectory(source)) return dosfs::kFileNotFound;
  // Removing the target must never remove the source: a target that is the
  // source itself, or a pattern that could match it, is refused untouched.
  if (target.find_first_of("*?") != std::string_view::npos || dosfs::SameFile(source, target)) {
    return dosfs::kAccessDenied;
  }
  // Remove the old target (a plain name: one file at most).
  if (dosfs::Exists(target) && !dosfs::IsDirectory(target)) (void)dosfs::Delete(target);
  auto in = dosfs::File::Open(source, dosfs::OpenMode::kReadOnly);
  if (!in.ok()) return in.error();
  auto out = dosfs::File::Create(target);
  if (!out.ok()) return out.error();
  std::vector<char> piece(size_t{1} << 16);
  int result = 0;
  for (;;) {
    auto n = in->Read(piece.data(), piece.size());
    if (!n.ok()) {
      result = n.error();
      break;
    }
    if (n.value() == 0) break;
    if (int rc = out->Write(piece.data(), n.value())) {
      result = rc;
      break;
    }
  }
  const int close_out = out->Close();
  (void)in->Close();
  return result != 0 ? result : close_out;
}

}  // namespace qp
