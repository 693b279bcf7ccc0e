// Helpers the file services share between their modules (dosfs.cpp and
// file_replace.cpp); not for programs.
#pragma once

#include <cstdint>
#include <string>

#include "platform/dosfs.h"

namespace qp::dosfs::internal {

// The directory part of a host path ("" for the current directory).
std::string HostDirName(const std::string& path);

DirSnapshot SnapshotDirOf(const std::string& host_path);
// Applies our own new (added) or removed entry to the cached listing of its
// directory, which the case-insensitive name match uses; `before` is the
// directory as it was just before the change.
void NoteOwnChange(const std::string& host_path, bool added, const DirSnapshot& before);

// A host error as a DOS error; ENOENT is 2 in an existing directory, else 3.
int ErrorFor(int host_errno, IoDirection direction, const std::string& host_path);

}  // namespace qp::dosfs::internal
