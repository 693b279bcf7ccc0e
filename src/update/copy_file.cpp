#include "update/copy_file.h"

#include <vector>

#include "common/delete_matching.h"
#include "platform/dosfs.h"

namespace qp {

int CopyFile(std::string_view source, std::string_view target) {
  if (!dosfs::Exists(source) || dosfs::IsDirectory(source)) return dosfs::kFileNotFound;
  // A name with wildcards matches no file to replace: the matches go.
  if (target.find_first_of("*?") != std::string_view::npos) DeleteMatching(target);
  auto in = dosfs::File::Open(source, dosfs::OpenMode::kReadOnly);
  if (!in.ok()) return in.error();
  // The old target stays whole until the copy is complete.
  auto out = dosfs::ReplacementFile::Begin(target);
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
  (void)in->Close();
  if (result != 0) return result;  // the replacement is abandoned
  // Build mode copies to every node in one directory and syncs it once.
  return out->Commit(dosfs::DirectorySync::kByCaller);
}

}  // namespace qp
