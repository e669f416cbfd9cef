#include "launcher_harness.h"

#include "launcher/ui_parts.h"

#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMouseEvent>
#include <QTest>
#include <QWindow>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace vt::launcher::testing {

fs::path standin_serve() { return VT_STANDIN_SERVE; }
fs::path standin_exit_now() { return VT_STANDIN_EXIT_NOW; }
fs::path standin_ignore_int() { return VT_STANDIN_IGNORE_INT; }
fs::path standin_die_after_3s() { return VT_STANDIN_DIE_AFTER_3S; }
fs::path standin_log_lines() { return VT_STANDIN_LOG_LINES; }
fs::path source_assets_dir() { return VT_SOURCE_ASSETS; }
fs::path pictures_dir() { return VT_PICTURES_DIR; }

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "vt-launcher-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

LauncherSettings test_settings(const fs::path& executable, const fs::path& script_dir, bool light,
                               const std::string& lang) {
  LauncherSettings settings;
  settings.server_command = {executable, {"--run-server"}};
  settings.script_dir = script_dir;
  settings.icon_path = source_assets_dir() / "icon.ico";
  settings.logo_path = source_assets_dir() / "velmora.png";
  settings.light_mode = light;
  settings.lang = lang;
  // The stand-ins serve nothing on the port; the tests of the port and the
  // health turn it back on with the real server.
  settings.watch_port = false;
  return settings;
}

bool wait_until(const std::function<bool()>& done, int timeout_ms) { return QTest::qWaitFor(done, timeout_ms); }

void pump(int ms) { QTest::qWait(ms); }

void click(QWidget* widget) {
  // Through the window, as the platform delivers a real click: a window
  // blocked by a modal dialog does not get it.
  QWidget* top = widget->window();
  QWindow* window = top->windowHandle();
  const QPoint at = widget->mapTo(top, QPoint(widget->width() / 2, widget->height() / 2));
  if (!window) {
    QTest::mouseClick(widget, Qt::LeftButton, {}, QPoint(widget->width() / 2, widget->height() / 2));
    return;
  }
  QTest::mouseClick(window, Qt::LeftButton, {}, at);
}

bool click_stop_and_wait(ServerLauncher& launcher, int timeout_ms) {
  click(launcher.stop_btn);
  return wait_until([&] { return launcher.state() != State::Stopping; }, timeout_ms);
}

void hover(QWidget* widget) {
  QEnterEvent enter(QPointF(widget->width() / 2.0, widget->height() / 2.0),
                    widget->mapToGlobal(QPointF(widget->width() / 2.0, widget->height() / 2.0)),
                    widget->mapToGlobal(QPointF(widget->width() / 2.0, widget->height() / 2.0)));
  QCoreApplication::sendEvent(widget, &enter);
}

void unhover(QWidget* widget) {
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(widget, &leave);
}

bool no_children_left() {
  int status = 0;
  return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

std::vector<std::string> read_lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string hex(const QColor& colour) { return colour.name(QColor::HexRgb).toStdString(); }
std::string hex(const char* colour) { return hex(to_qcolor(colour)); }
std::string fg_name(const QWidget* widget) { return hex(fg_of(widget)); }

QColor pixel_at(QWidget* widget, QPoint point) { return widget->grab().toImage().pixelColor(point); }

std::string decode_qr(const QImage& image) {
  TempDir dir;
  const fs::path file = dir.path() / "code.png";
  if (!image.save(QString::fromStdString(file.string()), "PNG")) return {};
  // Light-on-dark codes are read as well as dark-on-light ones, as phone
  // readers do.
  const std::string command = "zbarimg --quiet --raw -Stest-inverted '" + file.string() + "' 2>/dev/null";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void use_home_with_intro_seen() {
  static TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  fs::create_directories(home.path() / ".velmora_tandrix");
  std::ofstream(home.path() / ".velmora_tandrix" / "intro_shown") << "1";
}

}  // namespace vt::launcher::testing
