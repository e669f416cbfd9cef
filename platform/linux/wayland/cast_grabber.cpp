// The screen grabber of a Wayland session: the primary monitor's screen-cast
// of a remote-desktop session (mutter's own, or a desktop portal's), read
// from PipeWire while someone takes frames.
//
// The compositor sends a picture only when it changed (and cursor news when
// only the pointer moved), so a still screen sends nothing: the last frame is
// then published again once a second, with the same content number, as the
// X11 grabber's heartbeat does. A cast that fails (PipeWire or the compositor
// went away, the session ended) is dropped and made again, through the
// session's own back-off, while there are takers.

#include "platform/linux/grabber_takers.h"
#include "platform/linux/wayland/pipewire_cast.h"
#include "platform/linux/wayland/remote_backend.h"
#include "platform/linux/wayland/remote_session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace vt::platform::wayland {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto HEARTBEAT = 1s;
constexpr auto RETRY_EVERY = 500ms;  // the session's back-off decides the real pace

class CastGrabber final : public ScreenGrabber {
 public:
  explicit CastGrabber(std::shared_ptr<RemoteSession> remote) : remote_(std::move(remote)) {
    thread_ = std::thread([this] { run(); });
  }

  ~CastGrabber() override { takers_.end_thread(quit_, wake_, thread_); }

  bool start(int target_fps) override {
    if (target_fps < 1 || target_fps > 1000) return false;
    {
      std::lock_guard lock(mutex_);
      takers_.add();
    }
    remote_->taker_arrived();
    wake_.notify_all();
    return true;
  }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      if (!takers_.remove()) return;
    }
    wake_.notify_all();
  }

  FramePtr latest_frame(std::uint64_t newer_than) override {
    std::unique_lock lock(mutex_);
    return takers_.take(lock, newer_than);
  }

 private:
  // One cast of one run; its callbacks come from the PipeWire thread.
  struct Cast {
    std::uint64_t run = 0;
    std::uint64_t generation = 0;
    std::unique_ptr<PipeWireCast> pipewire;
  };

  void run() {
    std::optional<Cast> cast;
    auto retry_at = Clock::now();
    std::unique_lock lock(mutex_);
    while (!quit_) {
      if (takers_.count() == 0 || (cast && cast->run != takers_.run())) {
        drop(lock, cast);
        if (takers_.count() == 0) {
          wake_.wait(lock, [&] { return quit_ || takers_.count() > 0; });
          retry_at = Clock::now();
        }
        continue;
      }
      if (failure_) {
        const std::string why = *std::exchange(failure_, std::nullopt);
        const std::uint64_t generation = cast ? cast->generation : 0;
        drop(lock, cast);
        lock.unlock();
        remote_->lost(generation, why);
        lock.lock();
        continue;
      }
      const auto now = Clock::now();
      if (!cast) {
        if (now < retry_at) {
          wake_.wait_until(lock, retry_at, [&] { return quit_ || takers_.count() == 0; });
          continue;
        }
        retry_at = now + RETRY_EVERY;
        const std::uint64_t run = takers_.run();
        lock.unlock();
        std::optional<Cast> made = open(run);
        lock.lock();
        cast = std::move(made);
        continue;
      }
      // A session that ended (the compositor went away) may leave its
      // PipeWire stream merely idle: the bus tells, once a second.
      if (now - checked_at_ >= HEARTBEAT) {
        checked_at_ = now;
        const std::uint64_t generation = cast->generation;
        lock.unlock();
        const bool current = remote_->current(generation);
        lock.lock();
        if (!current) {
          drop(lock, cast);
          continue;
        }
      }
      // A still screen: the last picture again.
      if (takers_.latest() && now - published_at_ >= HEARTBEAT) publish(lock, nullptr);
      const auto until = std::min(takers_.latest() ? published_at_ + HEARTBEAT : now + HEARTBEAT, checked_at_ + HEARTBEAT);
      wake_.wait_until(lock, until, [&] { return quit_ || takers_.count() == 0 || failure_ || cast->run != takers_.run(); });
    }
    drop(lock, cast);
  }

  std::optional<Cast> open(std::uint64_t run) {
    CastStream stream;
    try {
      stream = remote_->stream();
    } catch (const std::exception&) {
      // The session says why, once per outage; its back-off paces the next try.
      return std::nullopt;
    }
    try {
      Cast cast{run, stream.generation, nullptr};
      cast.pipewire = std::make_unique<PipeWireCast>(
          stream.node, remote_->pipewire_remote(stream.generation),
          [this, run](CastBuffer buffer) { received(run, std::move(buffer)); },
          [this, run](const std::string& why) { failed(run, why); });
      return cast;
    } catch (const std::exception& e) {
      remote_->lost(stream.generation, e.what());
      return std::nullopt;
    }
  }

  // Ends the cast without the mutex: its callbacks take it.
  void drop(std::unique_lock<std::mutex>& lock, std::optional<Cast>& cast) {
    if (!cast) return;
    std::optional<Cast> gone = std::exchange(cast, std::nullopt);
    lock.unlock();
    gone.reset();
    lock.lock();
  }

  void received(std::uint64_t run, CastBuffer buffer) {
    if (buffer.pointer_known) remote_->saw_pointer(buffer.pointer_x, buffer.pointer_y, buffer.pointer_visible);
    std::unique_lock lock(mutex_);
    if (run != takers_.run() || takers_.count() == 0) return;
    pointer_known_ = buffer.pointer_known;
    pointer_x_ = buffer.pointer_x;
    pointer_y_ = buffer.pointer_y;
    if (buffer.pixels) {
      auto frame = std::make_shared<Frame>();
      frame->width = buffer.width;
      frame->height = buffer.height;
      frame->stride = buffer.stride;
      frame->pixels = buffer.pixels.get();
      frame->storage = std::move(buffer.pixels);
      publish(lock, std::move(frame));
    } else if (takers_.latest()) {
      publish(lock, nullptr);  // the pointer moved over the same picture
    }
  }

  void failed(std::uint64_t run, const std::string& why) {
    {
      std::lock_guard lock(mutex_);
      if (run != takers_.run()) return;
      failure_ = why;
    }
    wake_.notify_all();
  }

  // Publishes `pixels` as a new picture, or (null) the last one again with
  // the pointer as now known. The mutex is held.
  void publish(std::unique_lock<std::mutex>&, std::shared_ptr<Frame> pixels) {
    auto frame = std::move(pixels);
    const bool changed = frame != nullptr;
    if (!frame) {
      const Frame& last = *takers_.latest();
      frame = std::make_shared<Frame>();
      frame->width = last.width;
      frame->height = last.height;
      frame->stride = last.stride;
      frame->pixels = last.pixels;
      frame->storage = last.storage;
    }
    frame->pointer_known = pointer_known_;
    frame->pointer_x = pointer_known_ ? pointer_x_ : 0;
    frame->pointer_y = pointer_known_ ? pointer_y_ : 0;
    takers_.publish(std::move(frame), changed);
    published_at_ = Clock::now();
  }

  std::shared_ptr<RemoteSession> remote_;
  GrabberTakers takers_;
  std::mutex& mutex_ = takers_.mutex();  // the takers and everything below
  std::condition_variable wake_;         // the cast thread: takers, failure, quit
  bool quit_ = false;
  Clock::time_point published_at_{};
  Clock::time_point checked_at_{};  // the cast thread's last look at the session
  std::optional<std::string> failure_;
  bool pointer_known_ = false;
  int pointer_x_ = 0, pointer_y_ = 0;
  std::thread thread_;
};

// One user's share of the process's one grabber: the feeds' grabber and
// the pointer watcher (which needs the cast's cursor data) run one cast.
// Its stop() undoes only its own starts.
class SharedGrabber final : public ScreenGrabber {
 public:
  explicit SharedGrabber(std::shared_ptr<CastGrabber> grabber) : grabber_(std::move(grabber)) {}
  ~SharedGrabber() override {
    for (; starts_ > 0; --starts_) grabber_->stop();
  }

  bool start(int target_fps) override {
    if (!grabber_->start(target_fps)) return false;
    ++starts_;
    return true;
  }
  void stop() override {
    int n = starts_.load();
    do {
      if (n == 0) return;
    } while (!starts_.compare_exchange_weak(n, n - 1));
    grabber_->stop();
  }
  FramePtr latest_frame(std::uint64_t newer_than) override { return grabber_->latest_frame(newer_than); }

 private:
  std::shared_ptr<CastGrabber> grabber_;
  std::atomic<int> starts_{0};
};

}  // namespace

std::unique_ptr<ScreenGrabber> make_cast_grabber(std::shared_ptr<RemoteSession> remote) {
  // One cast per session; a process has one session.
  static std::mutex mutex;
  static std::weak_ptr<CastGrabber> one;
  std::lock_guard lock(mutex);
  std::shared_ptr<CastGrabber> grabber = one.lock();
  if (!grabber) {
    grabber = std::make_shared<CastGrabber>(std::move(remote));
    one = grabber;
  }
  return std::make_unique<SharedGrabber>(std::move(grabber));
}

}  // namespace vt::platform::wayland
