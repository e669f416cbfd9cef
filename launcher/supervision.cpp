// START, STOP and closing: the server process through the states of the
// state table, which also says what the window shows in each.

#include "engine/host_address.h"
#include "launcher/port_check.h"
#include "launcher/server_launcher.h"
#include "launcher/ui_parts.h"

namespace vt::launcher {
namespace {

constexpr int kVerifyDelayMs = 1500;
constexpr int kPollIntervalMs = 2000;

}  // namespace

void ServerLauncher::start_server() {
  if (proc && !proc->has_ended()) return;
  if (!next_state(state_, Event::SpawnSucceeded)) return;
  // A server started against a taken port could only end at once.
  if (settings_.watch_port && _found_port_taken()) return;
  _show(look_of(State::Starting));
  // Show Starting while the spawn runs. Only painting: input that arrives
  // meanwhile waits for the event loop.
  root->repaint();

  int error = 0;
  proc = ServerProcess::spawn(settings_.server_command, settings_.script_dir, error);
  if (!proc) {
    _apply(Event::SpawnFailed);
    return;
  }
  url = "http://" + get_ip() + ":8000";
  _apply(Event::SpawnSucceeded);
}

void ServerLauncher::_verify_started() {
  if (state_ != State::Starting || !proc) return;
  if (!proc->has_ended()) {
    _apply(Event::VerifyFoundRunning);
    return;
  }
  // Taken since START, or by a server another launcher started meanwhile.
  if (settings_.watch_port && _found_port_taken()) return;
  _apply(Event::VerifyFoundEnded);
}

void ServerLauncher::check_alive() {
  if (state_ != State::Online || !proc) return;
  if (proc->has_ended()) {
    _apply(Event::PollFoundEnded);
    return;
  }
  poll_timer_->start(kPollIntervalMs);
}

void ServerLauncher::stop_server() {
  if (!stop_enabled) return;
  _apply(Event::StopClicked);
}

void ServerLauncher::on_close() {
  if (!root) return;
  _apply(Event::CloseRequested);
}

std::string ServerLauncher::get_ip() const { return vt::discover_host_address(false); }

bool ServerLauncher::_found_port_taken() {
  const PortCheck check = check_port(settings_.server_port);
  if (check.state == PortState::free) return false;
  port_holder = check.program.empty() || !check.pid ? std::string()
                                                    : check.program + " (PID " + std::to_string(*check.pid) + ")";
  _apply(check.state == PortState::server_running ? Event::ServerRunning : Event::PortTaken);
  return true;
}

const char* ServerLauncher::_online_sub_key() const {
  if (desktop_consent == "not_asked") return "sub_consent_not_asked";
  if (desktop_consent == "waiting") return "sub_consent_waiting";
  if (desktop_consent == "refused") return "sub_consent_refused";
  return "sub_streaming";
}

void ServerLauncher::_show_health(bool responding) {
  server_responding = responding;
  if (state_ != State::Online) return;
  if (responding) {
    _set_status("status_online", _online_sub_key(), T.success);
  } else {
    // STOP stays as it was: a server that hangs is still stopped by it.
    _set_status("status_not_responding", "sub_not_responding", T.warning);
  }
}

void ServerLauncher::_show_port_texts() {
  const StateLook& look = look_of(state_);
  status_text->setText(_t(look.status_key));
  if (state_ == State::PortInUse && !port_holder.empty()) {
    status_sub->setText(_t("sub_port_in_use").arg(QString::fromStdString(port_holder)));
  } else {
    status_sub->setText(_t(look.sub_key));
  }
}

bool ServerLauncher::_apply(Event event) {
  const std::optional<State> to = next_state(state_, event);
  if (!to) return false;
  const State from = state_;
  state_ = *to;
  if (*to != State::Online) {
    health_.reset();
    server_responding = true;
    desktop_consent.clear();
  }
  _show(look_of(*to));
  _enter(from, *to);
  return true;
}

void ServerLauncher::_show(const StateLook& look) {
  if (look.server_running) server_running = *look.server_running;
  if (!look.status_key.empty()) _set_status(look.status_key, look.sub_key, T.*look.colour);
  _enable_start(look.start_enabled);
  _enable_stop(look.stop_enabled);
  if (look.url_row) {
    _show_url_row(*look.url_row);
    if (!*look.url_row) _show_qr_placeholder();
  }
}

void ServerLauncher::_enter(State from, State to) {
  switch (to) {
    case State::Starting:
      verify_timer_->start(kVerifyDelayMs);
      break;
    case State::Online:
      ++online_entries_;
      url_label->setText(QString::fromStdString(url));
      copy_label->setText(_t("copy"));
      set_fg(copy_label, T.text_dim);
      generate_qr(url);
      if (settings_.watch_port) {
        health_ = std::make_unique<HealthWatch>(settings_.server_port, [this](bool r) { _show_health(r); });
        health_->on_consent([this](const std::string& consent) {
          desktop_consent = consent;
          _show_health(server_responding);
        });
      }
      check_alive();
      break;
    case State::CrashedAtStart:
    case State::CrashedLater:
      // Forgotten; its exit code is not read.
      proc.reset();
      break;
    case State::Failed:
      break;
    case State::PortInUse:
    case State::AlreadyRunning:
      // A server of ours that ended at once is forgotten like a crashed one.
      proc.reset();
      _show_port_texts();
      break;
    case State::Stopping:
      _cancel_timers();
      _start_stop_sequence();
      break;
    case State::Closing:
      _cancel_timers();
      _forget_qr_target();
      // A stop already under way goes on with its own time limits.
      if (from != State::Stopping) _start_stop_sequence();
      break;
    case State::Offline:
      stopper_.reset();
      proc.reset();
      qr_img.reset();
      url.clear();
      break;
    case State::Closed:
      _cancel_timers();
      _forget_qr_target();
      stopper_.reset();
      proc.reset();
      root->hide();
      root->deleteLater();
      if (loop_) loop_->quit();
      break;
  }
}

void ServerLauncher::_start_stop_sequence() {
  stopper_ = std::make_unique<StopSequence>(*proc, [this] { _apply(Event::ServerGone); });
}

void ServerLauncher::_show_url_row(bool shown) { url_row->setVisible(shown); }

void ServerLauncher::_show_qr_placeholder() {
  qr_display->hide();
  qr_placeholder->show();
}

}  // namespace vt::launcher
