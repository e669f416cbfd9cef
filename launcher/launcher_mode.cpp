#include "launcher/launcher_mode.h"

#include "launcher/launch_paths.h"
#include "launcher/server_launcher.h"
#include "launcher/signal_close.h"

#include <QApplication>

namespace vt::launcher {

std::filesystem::path SCRIPT_DIR;
std::filesystem::path ASSETS_DIR;
std::filesystem::path ICON_PATH;
std::filesystem::path LOGO_PATH;

void fix_path_constants(const ProgramPaths& paths) {
  SCRIPT_DIR = paths.program_dir;
  ASSETS_DIR = paths.resource_dir / "assets";
  ICON_PATH = ASSETS_DIR / "icon.ico";
  LOGO_PATH = ASSETS_DIR / "velmora.png";
}

int run_launcher_mode(int argc, char** argv) {
  try {
    fix_path_constants(program_paths());
  } catch (const std::exception&) {
    // Without its own path the window still opens; the icon, the logo and
    // the server's working directory then come from the current directory.
    std::error_code ec;
    const auto here = std::filesystem::current_path(ec);
    fix_path_constants({here, here, true});
  }
  QApplication app(argc, argv);
  // The launcher decides when it ends: after the server is stopped.
  app.setQuitOnLastWindowClosed(false);
  // Ctrl+C in a terminal or a session logout closes the window like its close
  // button, so the server (in a group of its own) is never left behind.
  CloseOnTerminationSignals termination_signals;
  ServerLauncher launcher;
  return 0;
}

}  // namespace vt::launcher
