// Screen lines and local keys for the line code of both callers: what the
// operator sees of the modem and the link, outside the activity log. A common
// service: it reaches the running program's screen and keyboard through
// CurrentPlatform().
#pragma once

#include <optional>
#include <string_view>

#include "platform/keyboard.h"

namespace qp {

// One screen line (text, then CR LF), pushed out at once.
void Show(std::string_view text = {});
// True when a key waits on the local keyboard (never blocks).
bool KeyWaiting();
// The waiting key, if any.
std::optional<Key> TakeKey();

}  // namespace qp
