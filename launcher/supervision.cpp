// START, STOP and closing: the server process through Starting, Online,
// Crashed and Failed.

#include "engine/host_address.h"
#include "launcher/server_launcher.h"
#include "launcher/ui_parts.h"

#include <QCoreApplication>

namespace vt::launcher {
namespace {

constexpr int kVerifyDelayMs = 1500;
constexpr int kPollIntervalMs = 2000;

}  // namespace

void ServerLauncher::start_server() {
  if (proc && !proc->has_ended()) return;
  _set_status("status_starting", "sub_initializing", T.warning);
  _enable_start(false);
  // Show Starting while the spawn runs. Only painting: input that arrives
  // meanwhile waits for the event loop.
  root->repaint();

  int error = 0;
  proc = ServerProcess::spawn(settings_.server_command, settings_.script_dir, error);
  if (!proc) {
    _set_status("status_failed", "sub_failed", T.danger);
    _enable_start(true);
    return;
  }
  url = "http://" + get_ip() + ":8000";
  verify_timer_->start(kVerifyDelayMs);
}

void ServerLauncher::_verify_started() {
  if (!proc) return;
  if (proc->has_ended()) {
    _set_status("status_crashed", "sub_crashed", T.danger);
    _enable_start(true);
    _enable_stop(false);
    proc.reset();
    server_running = false;
    return;
  }
  server_running = true;
  ++online_entries_;
  _set_status("status_online", "sub_streaming", T.success);
  _enable_start(false);
  _enable_stop(true);

  url_label->setText(QString::fromStdString(url));
  copy_label->setText(_t("copy"));
  set_fg(copy_label, T.text_dim);
  _show_url_row(true);

  generate_qr(url);
  check_alive();
}

void ServerLauncher::check_alive() {
  if (!proc) return;
  if (proc->has_ended()) {
    server_running = false;
    _set_status("status_crashed", "sub_crashed", T.warning);
    _enable_start(true);
    _enable_stop(false);
    _show_url_row(false);
    _show_qr_placeholder();
    proc.reset();
    return;
  }
  poll_timer_->start(kPollIntervalMs);
}

void ServerLauncher::stop_server() {
  if (!stop_enabled) return;
  _cancel_timers();
  if (proc) proc->stop();
  proc.reset();
  server_running = false;
  _set_status("status_offline", "sub_press_start", T.danger);
  _enable_start(true);
  _enable_stop(false);
  _show_url_row(false);
  _show_qr_placeholder();
  qr_img.reset();
  url.clear();
}

void ServerLauncher::on_close() {
  if (!root) return;
  _cancel_timers();
  if (proc) proc->stop();
  proc.reset();
  {
    std::lock_guard lock(qr_handoff_->mutex);
    qr_handoff_->target = nullptr;
  }
  root->hide();
  root->deleteLater();
  if (loop_) loop_->quit();
}

std::string ServerLauncher::get_ip() const { return vt::discover_host_address(false); }

void ServerLauncher::_show_url_row(bool shown) { url_row->setVisible(shown); }

void ServerLauncher::_show_qr_placeholder() {
  qr_display->hide();
  qr_placeholder->show();
}

}  // namespace vt::launcher
