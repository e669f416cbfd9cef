#pragma once

// Path constants of launcher mode, fixed once when launcher mode starts.

#include "engine/paths.h"

#include <filesystem>

namespace vt::launcher {

extern std::filesystem::path SCRIPT_DIR;  // the program directory
extern std::filesystem::path ASSETS_DIR;  // the resource directory's assets/
extern std::filesystem::path ICON_PATH;   // window icon, used when it exists
extern std::filesystem::path LOGO_PATH;   // header logo, used when it loads

void fix_path_constants(const ProgramPaths& paths);

}  // namespace vt::launcher
