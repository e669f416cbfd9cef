#include "launcher/launcher_mode.h"

#include "launcher/launcher_settings.h"
#include "launcher/server_launcher.h"
#include "launcher/signal_close.h"
#include "launcher/single_instance.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <QApplication>

namespace vt::launcher {
namespace {

// A launcher started with a standard stream closed would hand that
// descriptor number to the first file it opens (the display connection, a
// pidfd), and then write its warnings into it; the null device holds the
// place instead.
void hold_standard_streams() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
}

}  // namespace

int run_launcher_mode(int argc, char** argv) {
  hold_standard_streams();
  LauncherSettings settings = LauncherSettings::production();
  QApplication app(argc, argv);
  // The launcher decides when it ends: after the server is stopped.
  app.setQuitOnLastWindowClosed(false);
  // Ctrl+C in a terminal or a session logout closes the window like its close
  // button, so the server (in a group of its own) is never left behind.
  CloseOnTerminationSignals termination_signals;
  // A launcher already on this desktop's network shows its window instead.
  if (SingleInstance::hand_over_to_running()) return 0;
  ServerLauncher launcher(std::move(settings));
  const SingleInstance single([&launcher] {
    if (!launcher.root) return;
    launcher.root->showNormal();
    launcher.root->raise();
    launcher.root->activateWindow();
  });
  return launcher.run();
}

}  // namespace vt::launcher
