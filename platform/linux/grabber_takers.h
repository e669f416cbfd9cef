#pragma once

// What every screen grabber of this platform keeps about its takers: how
// many have started it and not stopped it, the run that each first start
// begins and each last stop ends, and the newest frame of the run, which
// takers wait for (ScreenGrabber's start/stop/latest_frame contract).
//
// The grabber's own state may share the mutex; every member but mutex()
// and end_thread() is called with it held.

#include "platform/frame.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace vt::platform {

class GrabberTakers {
 public:
  // How long latest_frame waits for a frame newer than the taker's.
  static constexpr std::chrono::milliseconds TAKE_WAIT{100};

  std::mutex& mutex() { return mutex_; }

  int count() const { return users_; }
  std::uint64_t run() const { return run_; }
  const FramePtr& latest() const { return latest_; }

  // Counts a taker; true when it is the first, which begins a new run.
  bool add() {
    if (users_++ > 0) return false;
    ++run_;
    return true;
  }

  // A taker leaves; true when it was the last. The run ends then, and its
  // frame is forgotten: it would show a desktop that may have changed by
  // the next run (it lives on with whoever still holds it). Waiting takers
  // are woken to answer nothing.
  bool remove() {
    if (users_ == 0 || --users_ > 0) return false;
    ++run_;
    latest_.reset();
    frame_ready_.notify_all();
    return true;
  }

  // Publishes `frame` as the run's newest, numbered after every frame
  // before it; `changed` says whether its picture differs from the last one.
  void publish(std::shared_ptr<Frame> frame, bool changed) {
    frame->seq = ++seq_;
    content_ += changed ? 1 : 0;
    frame->content = content_;
    latest_ = std::move(frame);
    frame_ready_.notify_all();
  }

  // Forgets the newest frame when nobody else holds it or its pixels, so
  // that the buffer it shows may take the next capture; takers wait for that
  // one instead. True when it was forgotten.
  bool let_latest_go() {
    if (!latest_ || latest_.use_count() != 1 || latest_->storage.use_count() != 1) return false;
    latest_.reset();
    return true;
  }

  // For a grabber's destructor, without the lock held: sets the grabber's
  // `quit` flag (read under mutex() by its thread), makes waiting takers
  // answer nothing, wakes the thread on `wake`, then through `poke` where it
  // waits for something else, and joins it.
  template <class Poke>
  void end_thread(bool& quit, std::condition_variable& wake, std::thread& thread, Poke&& poke) {
    {
      std::lock_guard lock(mutex_);
      quit = true;
      quit_ = true;
      frame_ready_.notify_all();
    }
    wake.notify_all();
    poke();
    thread.join();
  }

  void end_thread(bool& quit, std::condition_variable& wake, std::thread& thread) {
    end_thread(quit, wake, thread, [] {});
  }

  // Waits (releasing `lock` meanwhile) at most TAKE_WAIT for a frame of the
  // current run newer than `newer_than` for which `ready()` holds too, and
  // gives it; nullptr when none came, the run ended, or nobody started the
  // grabber. `waiting(true)` is called before a wait and `waiting(false)`
  // after it, both with the lock held.
  template <class Ready, class Waiting>
  FramePtr take(std::unique_lock<std::mutex>& lock, std::uint64_t newer_than, Ready&& ready, Waiting&& waiting) {
    if (users_ == 0) return nullptr;
    const std::uint64_t run = run_;
    const auto fresh = [&] { return latest_ && latest_->seq > newer_than; };
    if (!fresh() || !ready()) {
      waiting(true);
      frame_ready_.wait_for(lock, TAKE_WAIT, [&] { return quit_ || run_ != run || (fresh() && ready()); });
      waiting(false);
    }
    if (run_ != run || !fresh()) return nullptr;
    return latest_;
  }

  FramePtr take(std::unique_lock<std::mutex>& lock, std::uint64_t newer_than) {
    return take(lock, newer_than, [] { return true; }, [](bool) {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable frame_ready_;
  bool quit_ = false;
  int users_ = 0;
  std::uint64_t run_ = 0;  // changes at each first start and last stop
  FramePtr latest_;
  std::uint64_t seq_ = 0;  // never reset, so a taker's `newer_than` stays meaningful across runs
  std::uint64_t content_ = 0;
};

}  // namespace vt::platform
