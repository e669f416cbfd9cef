#include "launcher/launcher_mode.h"

#include "launcher/launcher_settings.h"
#include "launcher/server_launcher.h"
#include "launcher/signal_close.h"

#include <QApplication>

namespace vt::launcher {

int run_launcher_mode(int argc, char** argv) {
  LauncherSettings settings = LauncherSettings::production();
  QApplication app(argc, argv);
  // The launcher decides when it ends: after the server is stopped.
  app.setQuitOnLastWindowClosed(false);
  // Ctrl+C in a terminal or a session logout closes the window like its close
  // button, so the server (in a group of its own) is never left behind.
  CloseOnTerminationSignals termination_signals;
  ServerLauncher launcher(std::move(settings));
  return launcher.run();
}

}  // namespace vt::launcher
