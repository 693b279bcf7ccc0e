// Copying a file in pieces, as Update copies the first node's pointer file to
// every other node in build mode.
#pragma once

#include <string_view>

namespace qp {

// 0 on success, otherwise the DOS / I/O error code; 2 when the source does not
// exist and 5 when the target is the source itself or a wildcard pattern (the
// target is then left as it is). An existing target is removed first.
int CopyFile(std::string_view source, std::string_view target);

}  // namespace qp
