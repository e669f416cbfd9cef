#include "launcher/stop_sequence.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

namespace vt::launcher {
namespace {

// Without a pidfd: how often the process table is asked.
constexpr int kPollIntervalMs = 10;

}  // namespace

StopSequence::StopSequence(ServerProcess& process, std::function<void()> done, std::chrono::milliseconds grace,
                           std::chrono::milliseconds force_wait)
    : process_(process), done_(std::move(done)), force_wait_(force_wait), context_(std::make_unique<QObject>()),
      alive_(std::make_shared<bool>(true)) {
  // Precise: the server gets its full grace period, not 5% less.
  deadline_ = new QTimer(context_.get());
  deadline_->setTimerType(Qt::PreciseTimer);
  deadline_->setSingleShot(true);

  if (process_.exit_fd() >= 0) {
    exit_notifier_ = new QSocketNotifier(process_.exit_fd(), QSocketNotifier::Read, context_.get());
    QObject::connect(exit_notifier_, &QSocketNotifier::activated, context_.get(), [this] { check(); });
  } else {
    poll_ = new QTimer(context_.get());
    poll_->setTimerType(Qt::PreciseTimer);
    QObject::connect(poll_, &QTimer::timeout, context_.get(), [this] { check(); });
    poll_->start(kPollIntervalMs);
  }

  if (process_.has_ended() || !process_.send_break()) {
    // Already gone, or the break cannot be sent: straight to force, from the
    // event loop so that `done` never runs inside this constructor.
    QTimer::singleShot(0, context_.get(), [this] {
      if (process_.has_ended()) {
        finish();
      } else {
        force();
      }
    });
    return;
  }
  QObject::connect(deadline_, &QTimer::timeout, context_.get(), [this] { force(); });
  deadline_->start(grace);
}

StopSequence::~StopSequence() { alive_.reset(); }

void StopSequence::check() {
  if (process_.has_ended()) finish();
}

void StopSequence::force() {
  if (finished_ || forced_) return;
  forced_ = true;
  process_.force_kill();
  deadline_->disconnect();
  // A process that does not end even now is given up: the caller forgets it,
  // and its reaper takes it whenever it goes.
  QObject::connect(deadline_, &QTimer::timeout, context_.get(), [this] { finish(); });
  deadline_->start(force_wait_);
  check();
}

void StopSequence::finish() {
  if (finished_) return;
  finished_ = true;
  deadline_->stop();
  if (poll_) poll_->stop();
  if (exit_notifier_) exit_notifier_->setEnabled(false);
  // Out of the notifier's or timer's own signal, and with no object of this
  // one as the receiver: `done` may destroy all of them.
  QTimer::singleShot(0, [alive = std::weak_ptr<bool>(alive_), this] {
    if (!alive.lock()) return;
    auto done = std::move(done_);
    if (done) done();
  });
}

}  // namespace vt::launcher
