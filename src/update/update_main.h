// Update: writes the pointer file of the system of the last call (normal
// mode), or of every node with a "*.NOD" file (build mode, /B or /BUILD: the
// first node's file is computed and copied to the others).
// UPDATE [/B | /BUILD] [/NOSCREEN] [/DISABLELOG]
#pragma once

#include <string_view>

#include "platform/platform.h"

namespace qp {

inline constexpr std::string_view kUpdateBannerTitle = "Update - Update Message Base Pointers V1.8";
inline constexpr std::string_view kUpdateLogTitle =
    "Update - Update Message Base Pointers / Quillpost Mail Network Software V1.8";

// The program body: 0, 99 (NETMAIL.CNF or NETMAIL.SYS unreadable, or a Connect
// Id that is not a plain DOS base name) or 255 (HaltOnIoError).
int UpdateMain(Platform& platform);

}  // namespace qp
