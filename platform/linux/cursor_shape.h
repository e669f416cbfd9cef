#pragma once

#include <string>
#include <string_view>

namespace vt::platform {

// The pointer shape a client draws for an X cursor's name, as cursor themes
// name them ("left_ptr", "xterm", "hand2", the CSS names, and the hashes
// some toolkits use): one of the shapes of PointerState, "arrow" when unknown.
std::string cursor_shape(std::string_view cursor_name);

}  // namespace vt::platform
