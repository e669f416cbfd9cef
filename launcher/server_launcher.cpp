#include "launcher/server_launcher.h"

#include "engine/config.h"
#include "launcher/ui_parts.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QImageReader>
#include <QScreen>


namespace vt::launcher {

void LauncherWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  if (on_close_request) on_close_request();
}

std::pair<int, int> centred_position(int screen_width, int screen_height) {
  return {floor_div(screen_width - W, 2), floor_div(screen_height - H, 2)};
}

namespace {

// A .ico holds several sizes; the window manager picks the one it needs.
QIcon load_icon(const std::filesystem::path& path) {
  QIcon icon;
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return icon;
  QImageReader reader(QString::fromStdString(path.string()));
  do {
    const QImage image = reader.read();
    if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image));
  } while (reader.jumpToNextImage());
  return icon;
}

}  // namespace

ServerLauncher::ServerLauncher() : ServerLauncher(LauncherSettings::production()) {}

ServerLauncher::ServerLauncher(LauncherSettings settings)
    : settings_(std::move(settings)), qr_handoff_(std::make_shared<QrHandoff>()) {
  lang = settings_.lang ? *settings_.lang : _detect_system_lang();
  server_running = false;

  root = new LauncherWindow;
  root->setWindowTitle(QString::fromUtf8(Config::APP_NAME.data(), static_cast<qsizetype>(Config::APP_NAME.size())));
  root->setFixedSize(W, H);

  light_mode = settings_.light_mode ? *settings_.light_mode : is_windows_light_theme();
  T = light_mode ? LIGHT_THEME : DARK_THEME;
  set_bg(root, T.bg);

  root->on_close_request = [this] { on_close(); };

  const QIcon icon = load_icon(settings_.icon_path);
  if (!icon.isNull()) root->setWindowIcon(icon);

  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const auto [x, y] = centred_position(screen->size().width(), screen->size().height());
    root->move(x, y);
  }

  logo_img.reset();
  _load_logo();
  _build_ui();

  // Precise: a coarse timer may fire up to 5% early, and Online must not
  // be shown before the server has had its full 1.5 s.
  verify_timer_ = new QTimer(root);
  verify_timer_->setTimerType(Qt::PreciseTimer);
  verify_timer_->setSingleShot(true);
  QObject::connect(verify_timer_, &QTimer::timeout, root, [this] { _verify_started(); });
  poll_timer_ = new QTimer(root);
  poll_timer_->setTimerType(Qt::PreciseTimer);
  poll_timer_->setSingleShot(true);
  QObject::connect(poll_timer_, &QTimer::timeout, root, [this] { check_alive(); });
  {
    std::lock_guard lock(qr_handoff_->mutex);
    qr_handoff_->target = root;
  }

  _check_first_launch();
  root->show();
}

int ServerLauncher::run() {
  if (root && state_ != State::Closed) {
    QEventLoop loop;
    loop_ = &loop;
    loop.exec();
    loop_ = nullptr;
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return 0;
}

ServerLauncher::~ServerLauncher() {
  _forget_qr_target();
  stopper_.reset();
  // Whatever way the launcher goes, its server goes first.
  if (proc) proc->stop();
  proc.reset();
  delete root.data();
}

std::string ServerLauncher::_detect_system_lang() {
  try {
    return lang_from_locale_code(locale_code_from_environment());
  } catch (...) {
    return "en";
  }
}

QString ServerLauncher::_t(std::string_view key) const { return QString::fromStdString(lookup_text(lang, key)); }

void ServerLauncher::_set_status(std::string_view text_key, std::string_view sub_key, const char* color) {
  set_fg(status_dot, color);
  status_text->setText(_t(text_key));
  set_fg(status_text, color);
  status_sub->setText(_t(sub_key));
}

void ServerLauncher::_enable_start(bool enabled) {
  if (enabled) {
    start_btn->set_fill(start_rect, T.accent);
    start_btn->set_fill(start_text, T.btn_start_text);
    auto& hooks = EventHooks::of(start_btn);
    hooks.on_click = [this] { start_server(); };
    hooks.on_enter = [this] {
      start_btn->setCursor(Qt::PointingHandCursor);
      start_btn->set_fill(start_rect, T.accent_hover);
    };
    hooks.on_leave = [this] { start_btn->set_fill(start_rect, T.accent); };
  } else {
    start_btn->set_fill(start_rect, T.input_bg);
    start_btn->set_fill(start_text, T.text_muted);
    auto& hooks = EventHooks::of(start_btn);
    hooks.on_click = nullptr;
    hooks.on_enter = [this] { start_btn->setCursor(Qt::ArrowCursor); };
    hooks.on_leave = nullptr;
  }
}

void ServerLauncher::_enable_stop(bool enabled) {
  stop_enabled = enabled;
  auto& hooks = EventHooks::of(stop_btn);
  if (enabled) {
    stop_btn->set_fill(stop_rect, light_mode ? STOP_FILL_LIGHT : STOP_FILL_DARK);
    stop_btn->set_outline(stop_rect, T.danger);
    stop_btn->set_fill(stop_text, T.danger);
    hooks.on_click = [this] { stop_server(); };
    hooks.on_enter = [this] { stop_btn->setCursor(Qt::PointingHandCursor); };
  } else {
    stop_btn->set_fill(stop_rect, T.input_bg);
    stop_btn->set_outline(stop_rect, T.border);
    stop_btn->set_fill(stop_text, T.text_muted);
    hooks.on_click = nullptr;
    hooks.on_enter = [this] { stop_btn->setCursor(Qt::ArrowCursor); };
  }
}

void ServerLauncher::_toggle_lang() {
  lang = lang == "en" ? "tr" : "en";
  _update_lang_btn();
  _refresh_texts();
}

void ServerLauncher::_update_lang_btn() { lang_btn->setText(lang == "tr" ? "EN | TR" : "TR | EN"); }

void ServerLauncher::_refresh_texts() {
  if (server_running) {
    status_text->setText(_t(server_responding ? "status_online" : "status_not_responding"));
    status_sub->setText(_t(server_responding ? _online_sub_key() : "sub_not_responding"));
  } else if (state_ == State::PortInUse || state_ == State::AlreadyRunning) {
    // The cause stays readable in the other language.
    _show_port_texts();
  } else {
    status_text->setText(_t("status_offline"));
    status_sub->setText(_t("sub_press_start"));
  }
  start_btn->set_text(start_text, _t("btn_start"));
  stop_btn->set_text(stop_text, _t("btn_stop"));
  features_title->setText(_t("features"));
  qr_canvas->set_text(qr_placeholder_text, _t("qr_placeholder"));
  scan_hint->setText(_t("qr_scan"));
  qr_caption->setText(_t("qr_connect"));
  footer_network->setText(_t("footer_network"));
  const QString copy_text = copy_label->text();
  if (!url.empty() && !copy_text.isEmpty()) {
    // A confirmation that shows stays until its own timer replaces it.
    if (copy_text != QString::fromStdString(lookup_text("en", "copied")) &&
        copy_text != QString::fromStdString(lookup_text("tr", "copied"))) {
      copy_label->setText(_t("copy"));
    }
  }
}

void ServerLauncher::_add_panel_border(Box* container) { container->set_border(T.border); }

void ServerLauncher::_cancel_timers() {
  if (verify_timer_) verify_timer_->stop();
  if (poll_timer_) poll_timer_->stop();
}

void ServerLauncher::_forget_qr_target() {
  std::lock_guard lock(qr_handoff_->mutex);
  qr_handoff_->target = nullptr;
}

}  // namespace vt::launcher
