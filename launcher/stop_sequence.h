#pragma once

// The stop sequence run from the UI thread's event loop, so that the window
// keeps painting and taking events while the server is being ended: SIGINT to
// the server's group, up to `grace` for it to end, then SIGKILL and up to
// `force_wait` more. The process's end is seen through its pidfd (or, where
// the kernel has none, by polling on a precise timer).

#include "launcher/server_process.h"

#include <chrono>
#include <functional>
#include <memory>

class QObject;
class QSocketNotifier;
class QTimer;

namespace vt::launcher {

class StopSequence {
 public:
  // Starts at once. `done` runs once, from the event loop (never from inside
  // this constructor), when the process has ended or the force wait has run
  // out; it may destroy this object. `process` must outlive this object.
  StopSequence(ServerProcess& process, std::function<void()> done,
               std::chrono::milliseconds grace = std::chrono::seconds(3),
               std::chrono::milliseconds force_wait = std::chrono::seconds(2));
  // Cancels: `done` is not called after this.
  ~StopSequence();
  StopSequence(const StopSequence&) = delete;
  StopSequence& operator=(const StopSequence&) = delete;

  // True once SIGKILL has been sent.
  bool forced() const { return forced_; }

 private:
  void check();
  void force();
  void finish();

  ServerProcess& process_;
  std::function<void()> done_;
  std::chrono::milliseconds force_wait_;
  bool forced_ = false;
  bool finished_ = false;
  std::unique_ptr<QObject> context_;  // parent of the timers and the notifier
  QTimer* deadline_ = nullptr;
  QTimer* poll_ = nullptr;
  QSocketNotifier* exit_notifier_ = nullptr;
  std::shared_ptr<bool> alive_;  // expires with this object; the posted `done` checks it
};

}  // namespace vt::launcher
