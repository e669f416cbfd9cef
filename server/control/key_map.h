#pragma once

#include "platform/input.h"

#include <optional>
#include <string_view>

namespace vt::server {

// The key that a "KeyDown" or "KeyUp" string names: one of the 30 key names
// (any letter case), else the single Unicode character it holds, with its
// case as received. Empty when the string is neither, e.g. "escape" or "ab".
// `text` must be UTF-8, as every string of a parsed JSON document is.
std::optional<platform::Key> map_key(std::string_view text);

}  // namespace vt::server
