#pragma once

// The launcher window: one ServerLauncher owns the window, every element on
// it and the server process it starts. Everything here runs on the UI thread;
// the only other thread is the short-lived QR worker, which touches nothing of
// this object and hands its image back through the event queue.

#include "launcher/health_watch.h"
#include "launcher/launcher_settings.h"
#include "launcher/launcher_state.h"
#include "launcher/qr.h"
#include "launcher/round_rect.h"
#include "launcher/server_process.h"
#include "launcher/stop_sequence.h"
#include "launcher/theme.h"

#include <QEventLoop>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vt::launcher {

class Box;

// The top-level window. Its close request goes to a handler instead of
// closing it: the launcher ends the server first and then destroys it.
class LauncherWindow : public QWidget {
 public:
  std::function<void()> on_close_request;

 protected:
  void closeEvent(QCloseEvent* event) override;
};

// Top-left corner that centres a W by H window on a screen, rounding down.
std::pair<int, int> centred_position(int screen_width, int screen_height);

// Top-left corner of the help dialog for a launcher window at (x, y).
std::pair<int, int> dialog_position(int window_x, int window_y);

class ServerLauncher {
 public:
  // Builds the window and shows it, in Offline; run() then runs it. Settings
  // default to LauncherSettings::production().
  ServerLauncher();
  explicit ServerLauncher(LauncherSettings settings);
  // A server still running (the window was never closed) is ended first,
  // blocking: nothing is left to paint by then.
  ~ServerLauncher();
  ServerLauncher(const ServerLauncher&) = delete;
  ServerLauncher& operator=(const ServerLauncher&) = delete;

  // Runs the window's event loop until the window has been closed, which is
  // after the server has been ended. Returns the exit code of launcher mode.
  int run();

  // Where the window is in its state table.
  State state() const { return state_; }

  // Look and texts.
  static std::string _detect_system_lang();
  QString _t(std::string_view key) const;

  // Window.
  void _set_status(std::string_view text_key, std::string_view sub_key, const char* color);
  void _enable_start(bool enabled);
  void _enable_stop(bool enabled);
  void _toggle_lang();
  void _update_lang_btn();
  void _refresh_texts();
  void _add_panel_border(Box* container);
  void _load_logo();
  void _build_ui();
  void _build_left_panel(Box* panel);
  void _build_right_panel(Box* panel);

  // Supervision.
  void start_server();
  void _verify_started();
  void check_alive();
  void stop_server();
  void on_close();
  std::string get_ip() const;

  // Connection sharing.
  void copy_ip();
  void generate_qr(const std::string& address);
  void _show_qr(const QImage& image, const std::string& address, unsigned online_entry);

  // First-run help.
  std::filesystem::path _get_intro_flag_path() const;
  bool _is_first_launch() const;
  void _mark_intro_shown() const;
  void _check_first_launch();
  void _show_info_dialog();
  void _close_info(QWidget* dialog);

  // State.
  std::unique_ptr<ServerProcess> proc;
  std::string url;
  std::string lang;
  bool server_running = false;
  // While Online: whether the server answered its health route lately.
  bool server_responding = true;
  // While Online: whether the PC must allow the remote control, as the
  // server's health answer says ("waiting", "refused", ...).
  std::string desktop_consent;
  // Who holds the port, as PortInUse names it ("python3 (PID 412)"); empty when unknown.
  std::string port_holder;
  bool light_mode = false;
  Palette T = DARK_THEME;
  bool stop_enabled = false;
  std::optional<QPixmap> logo_img;
  std::optional<QPixmap> qr_img;

  // Elements that later operations change. `root` becomes null once the
  // window has been destroyed.
  QPointer<LauncherWindow> root;
  QLabel* help_btn = nullptr;
  QLabel* lang_btn = nullptr;
  Box* left_panel = nullptr;
  Box* right_panel = nullptr;
  QLabel* status_dot = nullptr;
  QLabel* status_text = nullptr;
  QLabel* status_sub = nullptr;
  QWidget* url_row = nullptr;
  QLabel* url_label = nullptr;
  QLabel* copy_label = nullptr;
  Canvas* start_btn = nullptr;
  int start_rect = -1;
  int start_text = -1;
  Canvas* stop_btn = nullptr;
  int stop_rect = -1;
  int stop_text = -1;
  QLabel* features_title = nullptr;
  std::vector<std::pair<Box*, QLabel*>> feature_pills;
  QWidget* qr_placeholder = nullptr;
  Canvas* qr_canvas = nullptr;
  int qr_placeholder_text = -1;
  QLabel* scan_hint = nullptr;
  QWidget* qr_display = nullptr;
  QLabel* qr_image_label = nullptr;
  QLabel* qr_caption = nullptr;
  QLabel* footer_version = nullptr;
  QLabel* footer_network = nullptr;

  const LauncherSettings& settings() const { return settings_; }
  // What the next START spawns.
  void set_server_command(ServerCommand command) { settings_.server_command = std::move(command); }

 private:
  // Shared with QR workers. `target` is the window while the launcher can
  // take an image; the launcher clears it under the lock before the window
  // goes, so a worker never posts to a destroyed window.
  struct QrHandoff {
    std::mutex mutex;
    QObject* target = nullptr;
  };

  // Moves along the state table; false, and nothing changes, when `event`
  // does not apply in the current state.
  bool _apply(Event event);
  void _show(const StateLook& look);
  void _enter(State from, State to);
  void _start_stop_sequence();
  void _cancel_timers();
  void _forget_qr_target();
  void _show_url_row(bool shown);
  void _show_qr_placeholder();
  // START and the start verification: true, and the window in PortInUse or
  // AlreadyRunning, when something else holds the port.
  bool _found_port_taken();
  void _show_health(bool responding);
  // The status sub text of a responding Online server.
  const char* _online_sub_key() const;
  void _show_port_texts();

  LauncherSettings settings_;
  State state_ = State::Offline;
  std::unique_ptr<StopSequence> stopper_;  // while Stopping or Closing
  QTimer* verify_timer_ = nullptr;
  QTimer* poll_timer_ = nullptr;
  std::unique_ptr<HealthWatch> health_;  // while Online
  unsigned online_entries_ = 0;  // counts entries into Online; QR images carry it
  std::shared_ptr<QrHandoff> qr_handoff_;
  QEventLoop* loop_ = nullptr;
};

}  // namespace vt::launcher
