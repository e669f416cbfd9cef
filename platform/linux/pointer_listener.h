#pragma once

// The listener of a pointer watcher, shared between its callers and its
// thread: who listens, how often, and the rule that stop() returns only
// once the listener is not running.

#include "platform/pointer_watcher.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace vt::platform {

class ListenerSlot {
 public:
  struct Turn {
    bool quit = false;
    bool listening = false;
    std::uint64_t generation = 0;  // grows with every start and stop
    std::chrono::microseconds interval{};
  };

  // PointerWatcher::start.
  void set(PointerWatcher::Listener listener, int max_per_second) {
    {
      std::lock_guard lock(mutex_);
      listener_ = std::move(listener);
      interval_ = std::chrono::microseconds(1'000'000 / std::clamp(max_per_second, 1, 1000));
      ++generation_;
    }
    changed_.notify_all();
  }

  // PointerWatcher::stop; `wake` rouses the watcher's thread where it waits
  // on more than this slot.
  template <class Wake>
  void clear(Wake&& wake) {
    std::unique_lock lock(mutex_);
    listener_ = nullptr;
    ++generation_;
    changed_.notify_all();
    wake();
    // Not from inside the listener: that would wait for itself.
    if (calling_thread_ != std::this_thread::get_id()) {
      changed_.wait(lock, [&] { return calling_thread_ == std::thread::id(); });
    }
  }

  // For the watcher's destructor: the thread ends at its next turn.
  void shut() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
      listener_ = nullptr;
    }
    changed_.notify_all();
  }

  Turn turn() {
    std::lock_guard lock(mutex_);
    return {quit_, listener_ != nullptr, generation_, interval_};
  }

  // Waits while nobody listens.
  void park() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return quit_ || listener_ != nullptr; });
  }

  // Waits until `until`, a start or stop, or the end.
  void wait_until(std::chrono::steady_clock::time_point until, std::uint64_t generation) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, until, [&] { return quit_ || generation_ != generation; });
  }

  // Calls the listener of `generation` with `s`; false when it has been
  // replaced or stopped meanwhile.
  bool deliver(std::uint64_t generation, const PointerState& s) {
    std::unique_lock lock(mutex_);
    if (generation != generation_ || !listener_) return false;
    PointerWatcher::Listener listener = listener_;
    calling_thread_ = std::this_thread::get_id();
    lock.unlock();
    try {
      listener(s);
    } catch (...) {
      // A listener's failure costs that one call.
    }
    lock.lock();
    calling_thread_ = std::thread::id();
    changed_.notify_all();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  PointerWatcher::Listener listener_;
  std::chrono::microseconds interval_{33333};
  std::uint64_t generation_ = 0;
  std::thread::id calling_thread_;
  bool quit_ = false;
};

}  // namespace vt::platform
