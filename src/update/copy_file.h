// Copying a file in pieces, as Update copies the first node's pointer file to
// every other node in build mode.
#pragma once

#include <string_view>

namespace qp {

// 0 on success, otherwise the DOS / I/O error code; 2 when the source does not
// exist. The target is replaced in one step and keeps its old contents on any
// failure. The caller syncs the target's directory after its last copy
// (dosfs::SyncDirectoryOf), so that the renames are on the disk.
int CopyFile(std::string_view source, std::string_view target);

}  // namespace qp
