// The look chosen from a real desktop session: a private session bus with a
// stand-in settings portal, and GNOME's setting in a private key file.

#include "launcher/theme.h"
#include "support/launcher_harness.h"
#include "support/x_session.h"

#include <signal.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace vt::launcher {
namespace {

using namespace testing;

// Runs `command` in the background of a shell that ends at once; the pid.
pid_t start_detached(const std::string& command) {
  pid_t pid = -1;
  if (FILE* pipe = popen((command + " & echo $!").c_str(), "r")) {
    if (std::fscanf(pipe, "%d", &pid) != 1) pid = -1;
    pclose(pipe);
  }
  return pid;
}

// One private bus and one portal for the whole test process: the bus library
// keeps its first session connection for the life of the process.
struct DesktopSession {
  TempDir dir;
  pid_t bus_pid = -1;
  pid_t portal_pid = -1;
  std::string address;
  fs::path answer_file = dir.path() / "portal-answer";
  fs::path config_home = dir.path() / "config";

  DesktopSession() {
    if (QStandardPaths::findExecutable("dbus-daemon").isEmpty() ||
        QStandardPaths::findExecutable("gsettings").isEmpty()) {
      return;
    }
    const fs::path address_file = dir.path() / "bus-address";
    bus_pid = start_detached("dbus-daemon --session --nofork --print-address=1 > '" + address_file.string() +
                             "' 2>/dev/null");
    for (int i = 0; i < 500 && address.empty(); ++i) {
      std::ifstream in(address_file);
      std::getline(in, address);
      if (address.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (address.empty()) return;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    setenv("VT_FAKE_PORTAL_ANSWER", answer_file.c_str(), 1);
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
    // Started through the shell so that neither helper is a child of this
    // process: the other tests check that the launcher leaves no child behind.
    portal_pid = start_detached(std::string("'") + VT_FAKE_PORTAL + "' 2>/dev/null");
    QDBusConnection probe = QDBusConnection::connectToBus(QString::fromStdString(address), "vt-probe");
    for (int i = 0; i < 500; ++i) {
      if (probe.interface() && probe.interface()->isServiceRegistered("org.freedesktop.portal.Desktop")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    address.clear();
  }

  ~DesktopSession() {
    QDBusConnection::disconnectFromBus("vt-probe");
    for (pid_t pid : {portal_pid, bus_pid}) {
      if (pid > 0) kill(pid, SIGTERM);
    }
  }

  bool ok() const { return !address.empty(); }

  void answer(const std::string& portal, const std::string& gnome) {
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
    std::ofstream(answer_file) << portal;
    fs::create_directories(config_home / "glib-2.0" / "settings");
    std::ofstream keyfile(config_home / "glib-2.0" / "settings" / "keyfile");
    if (!gnome.empty()) keyfile << "[org/gnome/desktop/interface]\ncolor-scheme='" << gnome << "'\n";
  }
};

DesktopSession& session() {
  static DesktopSession instance;
  return instance;
}

struct DesktopCase {
  const char* portal;  // number, or "none" for an error answer
  const char* gnome;   // setting, or "" for unset
  bool light;
};

class DesktopLook : public ::testing::TestWithParam<DesktopCase> {};

INSTANTIATE_TEST_SUITE_P(Answers, DesktopLook,
                         ::testing::Values(DesktopCase{"2", "", true}, DesktopCase{"1", "", false},
                                           DesktopCase{"1", "prefer-light", false},
                                           DesktopCase{"0", "prefer-light", true}, DesktopCase{"0", "default", false},
                                           DesktopCase{"none", "prefer-light", true},
                                           DesktopCase{"none", "prefer-dark", false}, DesktopCase{"none", "", false}));

TEST_P(DesktopLook, FollowsThePortalThenGnome) {
  if (!session().ok()) GTEST_SKIP() << "dbus-daemon or gsettings missing, or the stand-in portal did not start";
  session().answer(GetParam().portal, GetParam().gnome);
  EXPECT_EQ(is_windows_light_theme(), GetParam().light);
}

TEST(DesktopLookLauncher, LightDesktopOpensTheLightWindow) {
  if (!session().ok()) GTEST_SKIP() << "dbus-daemon or gsettings missing, or the stand-in portal did not start";
  session().answer("2", "");
  TempDir dir;
  LauncherSettings settings = test_settings(standin_serve(), dir.path());
  settings.light_mode.reset();
  ServerLauncher launcher(std::move(settings));
  EXPECT_TRUE(launcher.light_mode);
  EXPECT_EQ(hex(pixel_at(launcher.root, {10, 200})), hex(LIGHT_THEME.bg));
}

}  // namespace
}  // namespace vt::launcher
