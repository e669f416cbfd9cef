#pragma once

// What the launcher needs from its surroundings, fixed once when launcher mode
// starts: what START spawns and from where, where the window's pictures are,
// and the look, language and QR generator. Tests build their own.

#include "launcher/qr.h"
#include "launcher/server_process.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vt {
struct ProgramPaths;
}  // namespace vt

namespace vt::launcher {

struct LauncherSettings {
  ServerCommand server_command;
  std::filesystem::path script_dir;  // the program directory: working directory of the server process
  std::filesystem::path assets_dir;  // the resource directory's assets/
  std::filesystem::path icon_path;   // window icon, used when it exists
  std::filesystem::path logo_path;   // header logo, used when it loads
  std::optional<bool> light_mode;    // nothing: ask the desktop
  std::optional<std::string> lang;   // nothing: from the user's locale
  QrGenerator qr_generator;          // empty: libqrencode
  // Whether the launcher looks at the server's port: who holds it at START
  // and after a server that ended at once, and the server's health while
  // Online. Off for stand-in servers that serve nothing.
  bool watch_port = true;
  std::uint16_t server_port = 8000;

  // The launcher at `self` laid out as `paths` says: START runs `self
  // --run-server` from the program directory; the pictures come from the
  // resource directory.
  static LauncherSettings for_program(const std::filesystem::path& self, const ProgramPaths& paths);

  // The running executable. When it cannot find its own path the window still
  // opens: the icon, the logo and the server's working directory then come
  // from the current directory.
  static LauncherSettings production();
};

}  // namespace vt::launcher
