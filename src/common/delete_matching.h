// Deleting the files that match a wildcard in a directory.
#pragma once

#include <string_view>

namespace qp {

// Removes every file (not directory) in the directory part of `file_spec`
// whose name matches its name part; errors on single files are ignored. Does
// nothing when the directory cannot be searched.
void DeleteMatching(std::string_view file_spec);

}  // namespace qp
