// The pointer of a GNOME Wayland session as its screen-cast shows it: the
// cast carries the cursor's position (and its image when that changes) as
// metadata, which the grabber hands to the session. While someone listens,
// the watcher keeps a share of the cast running and reads that position at
// the listener's rate. The cursor's name is not in the cast: the shape is
// "arrow".

#include "platform/linux/wayland/mutter_backend.h"
#include "platform/linux/wayland/mutter_remote.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace vt::platform::wayland {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The cast's own rate; the pointer's news come with its buffers.
constexpr int CAST_FPS = 30;
constexpr auto SIZE_CHECK_EVERY = 1s;

class MutterPointerWatcher final : public PointerWatcher {
 public:
  explicit MutterPointerWatcher(std::shared_ptr<MutterRemote> remote)
      : remote_(std::move(remote)), cast_(make_mutter_grabber(remote_)) {
    thread_ = std::thread([this] { run(); });
  }

  ~MutterPointerWatcher() override {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
      listener_ = nullptr;
    }
    changed_.notify_all();
    thread_.join();
  }

  void start(Listener listener, int max_per_second) override {
    {
      std::lock_guard lock(mutex_);
      listener_ = std::move(listener);
      interval_ = std::chrono::microseconds(1'000'000 / std::clamp(max_per_second, 1, 1000));
      ++generation_;
    }
    changed_.notify_all();
  }

  void stop() override {
    std::unique_lock lock(mutex_);
    listener_ = nullptr;
    ++generation_;
    changed_.notify_all();
    // Not from inside the listener: that would wait for itself.
    if (calling_thread_ != std::this_thread::get_id()) {
      changed_.wait(lock, [&] { return calling_thread_ == std::thread::id(); });
    }
  }

 private:
  // The state now, or nothing while the pointer or the monitor is unknown.
  std::optional<PointerState> read() {
    const auto now = Clock::now();
    if (size_.width <= 0 || now - size_read_ >= SIZE_CHECK_EVERY) {
      size_read_ = now;
      try {
        const CastStream s = remote_->stream();
        size_ = {s.width, s.height};
      } catch (const std::exception&) {
        // No session now: the session says why, once; the size held stays.
      }
    }
    Point at;
    bool blank_free = true;
    if (size_.width <= 0 || size_.height <= 0 || !remote_->pointer(at, &blank_free)) return std::nullopt;
    PointerState s;
    // The middle of the pointer's pixel, so that the fraction leads back to it.
    s.x = (at.x + 0.5) / size_.width;
    s.y = (at.y + 0.5) / size_.height;
    const bool on_monitor = at.x >= 0 && at.y >= 0 && at.x < size_.width && at.y < size_.height;
    s.visible = on_monitor && blank_free;
    return s;
  }

  void run() {
    bool casting = false;
    std::optional<PointerState> delivered;
    std::uint64_t delivered_gen = 0;
    auto delivered_at = Clock::now() - 1h;
    std::unique_lock lock(mutex_);
    while (!quit_) {
      if (!listener_) {
        if (casting) {
          lock.unlock();
          cast_->stop();
          lock.lock();
          casting = false;
        }
        delivered.reset();
        changed_.wait(lock, [&] { return quit_ || listener_ != nullptr; });
        continue;
      }
      if (!casting) {
        lock.unlock();
        cast_->start(CAST_FPS);
        lock.lock();
        casting = true;
      }
      const std::uint64_t gen = generation_;
      const auto interval = interval_;
      lock.unlock();
      const std::optional<PointerState> now_state = read();
      lock.lock();
      const auto now = Clock::now();
      const bool owed = now_state && (gen != delivered_gen || now_state != delivered);
      if (owed && now - delivered_at >= interval && gen == generation_ && listener_) {
        Listener listener = listener_;
        calling_thread_ = std::this_thread::get_id();
        lock.unlock();
        try {
          listener(*now_state);
        } catch (...) {
          // A listener's failure costs that one call.
        }
        lock.lock();
        calling_thread_ = std::thread::id();
        changed_.notify_all();
        delivered = now_state;
        delivered_gen = gen;
        delivered_at = Clock::now();
        continue;
      }
      const auto until = owed ? delivered_at + interval : now + interval;
      changed_.wait_until(lock, until, [&] { return quit_ || generation_ != gen; });
    }
    if (casting) {
      lock.unlock();
      cast_->stop();
    }
  }

  std::shared_ptr<MutterRemote> remote_;
  std::unique_ptr<ScreenGrabber> cast_;
  ScreenSize size_;                // watcher thread only
  Clock::time_point size_read_{};  // watcher thread only
  std::mutex mutex_;
  std::condition_variable changed_;
  Listener listener_;
  std::chrono::microseconds interval_{33333};
  std::uint64_t generation_ = 0;  // grows with every start and stop
  std::thread::id calling_thread_;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<PointerWatcher> make_mutter_pointer_watcher(std::shared_ptr<MutterRemote> remote) {
  return std::make_unique<MutterPointerWatcher>(std::move(remote));
}

}  // namespace vt::platform::wayland
