// Copying the first node's pointer file to every other node in build mode.
// Each copy replaces its target whole (a temporary file renamed over it), so
// a node never sees a missing or half-written pointer file.
#pragma once

#include <string_view>

namespace qp {

// Replaces `target` with `bytes`, the contents of `source`: 0 on success,
// otherwise the DOS / I/O error code; 5 when the target is the source itself,
// a directory or a wildcard pattern (the target is then left as it is). The
// target is replaced in one step; the caller syncs its directory after the
// last copy (dosfs::SyncDirectoryOf), so that the renames are on the disk.
int WriteCopy(std::string_view source, std::string_view bytes, std::string_view target);

// Copies `source` over `target` through WriteCopy; 2 when the source does not
// exist (the target is then left as it is).
int CopyFile(std::string_view source, std::string_view target);

}  // namespace qp
