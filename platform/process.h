#pragma once

#include <string>
#include <vector>

namespace vt::platform {

// Starts `program` (looked up on PATH) with `args`, without a shell and
// without waiting. The child is reaped in the background, so none is left a
// zombie. Throws std::system_error with the reason when it cannot start.
void spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace vt::platform
