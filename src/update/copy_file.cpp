#include "update/copy_file.h"

#include <vector>

#include "common/delete_matching.h"
#include "platform/dosfs.h"

namespace qp {

int CopyFile(std::string_view source, std::string_view target) {
  if (!dosfs::Exists(source) || dosfs::IsDirectory(source)) return dosfs::kFileNotFound;
  // Remove the old target. A plain name matches one file at most: remove it
  // directly rather than searching the whole directory for every copy.
  if (target.find_first_of("*?") != std::string_view::npos) {
    DeleteMatching(target);
  } else if (dosfs::Exists(target) && !dosfs::IsDirectory(target)) {
    // A target that cannot be deleted fails the copy when it is created.
    (void)dosfs::Delete(target);
  }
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
  // The source was only read: its close cannot lose data.
  (void)in->Close();
  return result != 0 ? result : close_out;
}

}  // namespace qp
