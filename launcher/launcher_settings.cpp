#include "launcher/launcher_settings.h"

#include "engine/paths.h"

#include <exception>
#include <system_error>

namespace vt::launcher {

LauncherSettings LauncherSettings::for_program(const std::filesystem::path& self, const ProgramPaths& paths) {
  LauncherSettings settings;
  settings.server_command = {self, {"--run-server"}};
  settings.script_dir = paths.program_dir;
  settings.assets_dir = paths.resource_dir / "assets";
  settings.icon_path = settings.assets_dir / "icon.ico";
  settings.logo_path = settings.assets_dir / "velmora.png";
  return settings;
}

LauncherSettings LauncherSettings::production() {
  // The kernel's own link still starts this executable.
  std::filesystem::path self = "/proc/self/exe";
  try {
    self = vt::executable_path();
  } catch (const std::exception&) {
  }
  ProgramPaths paths;
  try {
    paths = program_paths();
  } catch (const std::exception&) {
    std::error_code ec;
    const auto here = std::filesystem::current_path(ec);
    paths = {here, here, true};
  }
  return for_program(self, paths);
}

}  // namespace vt::launcher
