#pragma once

// Shared helpers of the launcher tests: stand-in server programs, launcher
// settings for a window built without its own event loop, waiting while
// events are processed, clicks and process-table checks.

#include "launcher/server_launcher.h"

#include <QColor>
#include <QImage>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vt::launcher::testing {

namespace fs = std::filesystem;

fs::path standin_serve();
fs::path standin_exit_now();
fs::path standin_ignore_int();
fs::path standin_die_after_3s();
fs::path standin_log_lines();
fs::path source_assets_dir();
fs::path pictures_dir();

// A directory that is removed with everything in it at the end of its scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Settings for a test launcher: spawns `executable` with --run-server from
// `script_dir`, in the given look and language. The tests run the window's
// events themselves (wait_until, pump) instead of calling run().
LauncherSettings test_settings(const fs::path& executable, const fs::path& script_dir, bool light = false,
                               const std::string& lang = "en");

// Processes events until `done` holds or `timeout_ms` passes; returns `done()`.
bool wait_until(const std::function<bool()>& done, int timeout_ms);
void pump(int ms);

void click(QWidget* widget);

// Clicks STOP and processes events until the stop sequence is over; false
// when that takes more than `timeout_ms`.
bool click_stop_and_wait(ServerLauncher& launcher, int timeout_ms = 6000);
void hover(QWidget* widget);
void unhover(QWidget* widget);

// True when this process has no child process at all, running or zombie.
bool no_children_left();

std::vector<std::string> read_lines(const fs::path& file);

// The colour a launcher label shows its text in, as "#rrggbb".
std::string fg_name(const QWidget* widget);
std::string hex(const QColor& colour);
// The colour name as a palette gives it, with "white" spelled out.
std::string hex(const char* colour);

// What a person sees at a point of a widget.
QColor pixel_at(QWidget* widget, QPoint point);

// Decodes the QR code in `image` with zbarimg; empty when none is found.
std::string decode_qr(const QImage& image);

// Sets HOME to a fresh directory where the help has already been seen, so that
// no help dialog opens unless a test wants it. Call once per test process.
void use_home_with_intro_seen();

}  // namespace vt::launcher::testing
