#include "common/delete_matching.h"

#include <string>

#include "platform/dosfs.h"

namespace qp {

void DeleteMatching(std::string_view file_spec) {
  // The directory part ends at the last separator (or after "X:").
  size_t cut = file_spec.find_last_of("\\/");
  if (cut == std::string_view::npos && file_spec.size() >= 2 && file_spec[1] == ':') cut = 1;
  std::string_view dir =
      cut == std::string_view::npos ? std::string_view() : file_spec.substr(0, cut + 1);

  // Remove by host path: the names come as they are on the disk, and two
  // names that differ only in case must not resolve to the same entry.
  std::string host_dir = dosfs::ResolvePath(dir.empty() ? std::string_view(".") : dir);
  if (host_dir.empty() || host_dir[0] != '/') host_dir = dosfs::HostCurrentDir() + "/" + host_dir;
  if (host_dir.back() != '/') host_dir += '/';
  for (const auto& entry : dosfs::FindFiles(file_spec, /*include_directories=*/false)) {
    if (entry.is_directory) continue;
    // As DOS's DEL: a file that cannot be deleted stays, the others go.
    (void)dosfs::Delete(host_dir + entry.name);
  }
}

}  // namespace qp
