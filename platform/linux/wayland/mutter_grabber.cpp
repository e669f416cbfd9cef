// The screen grabber of a GNOME Wayland session: the primary monitor's
// screen-cast from mutter, read from PipeWire while someone takes frames.
//
// The compositor sends a picture only when it changed (and cursor news when
// only the pointer moved), so a still screen sends nothing: the last frame is
// then published again once a second, with the same content number, as the
// X11 grabber's heartbeat does. A cast that fails (PipeWire or the compositor
// went away, the session ended) is dropped and made again, through the
// session's own back-off, while there are takers.

#include "platform/linux/wayland/mutter_backend.h"
#include "platform/linux/wayland/mutter_remote.h"
#include "platform/linux/wayland/pipewire_cast.h"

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

class MutterGrabber final : public ScreenGrabber {
 public:
  explicit MutterGrabber(std::shared_ptr<MutterRemote> remote) : remote_(std::move(remote)) {
    thread_ = std::thread([this] { run(); });
  }

  ~MutterGrabber() override {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    frame_ready_.notify_all();
    thread_.join();
  }

  bool start(int target_fps) override {
    if (target_fps < 1 || target_fps > 1000) return false;
    {
      std::lock_guard lock(mutex_);
      if (users_++ == 0) ++run_;
    }
    wake_.notify_all();
    return true;
  }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      if (users_ == 0) return;
      if (--users_ > 0) return;
      // A frame kept from this run would show a desktop that may have
      // changed by the next one.
      ++run_;
      latest_.reset();
    }
    wake_.notify_all();
    frame_ready_.notify_all();
  }

  FramePtr latest_frame(std::uint64_t newer_than) override {
    std::unique_lock lock(mutex_);
    if (users_ == 0) return nullptr;
    const std::uint64_t run = run_;
    const auto fresh = [&] { return latest_ && latest_->seq > newer_than; };
    frame_ready_.wait_for(lock, 100ms, [&] { return quit_ || run_ != run || fresh(); });
    if (run_ != run || !fresh()) return nullptr;
    return latest_;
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
      if (users_ == 0 || (cast && cast->run != run_)) {
        drop(lock, cast);
        if (users_ == 0) {
          wake_.wait(lock, [&] { return quit_ || users_ > 0; });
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
          wake_.wait_until(lock, retry_at, [&] { return quit_ || users_ == 0; });
          continue;
        }
        retry_at = now + RETRY_EVERY;
        const std::uint64_t run = run_;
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
      if (latest_ && now - published_at_ >= HEARTBEAT) publish(lock, nullptr);
      const auto until = std::min(latest_ ? published_at_ + HEARTBEAT : now + HEARTBEAT, checked_at_ + HEARTBEAT);
      wake_.wait_until(lock, until, [&] { return quit_ || users_ == 0 || failure_ || cast->run != run_; });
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
          stream.node, [this, run](CastBuffer buffer) { received(run, std::move(buffer)); },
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
    if (run != run_ || users_ == 0) return;
    pointer_known_ = buffer.pointer_known;
    pointer_x_ = buffer.pointer_x;
    pointer_y_ = buffer.pointer_y;
    if (buffer.pixels) {
      auto frame = std::make_shared<Frame>();
      frame->width = buffer.width;
      frame->height = buffer.height;
      frame->stride = static_cast<std::size_t>(buffer.width) * 4;
      frame->pixels = buffer.pixels.get();
      frame->storage = std::move(buffer.pixels);
      publish(lock, std::move(frame));
    } else if (latest_) {
      publish(lock, nullptr);  // the pointer moved over the same picture
    }
  }

  void failed(std::uint64_t run, const std::string& why) {
    {
      std::lock_guard lock(mutex_);
      if (run != run_) return;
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
      frame = std::make_shared<Frame>();
      frame->width = latest_->width;
      frame->height = latest_->height;
      frame->stride = latest_->stride;
      frame->pixels = latest_->pixels;
      frame->storage = latest_->storage;
    }
    frame->pointer_known = pointer_known_;
    frame->pointer_x = pointer_known_ ? pointer_x_ : 0;
    frame->pointer_y = pointer_known_ ? pointer_y_ : 0;
    frame->seq = ++seq_;
    content_ += changed ? 1 : 0;
    frame->content = content_;
    latest_ = std::move(frame);
    published_at_ = Clock::now();
    frame_ready_.notify_all();
  }

  std::shared_ptr<MutterRemote> remote_;
  std::mutex mutex_;
  std::condition_variable wake_;         // the cast thread: takers, failure, quit
  std::condition_variable frame_ready_;  // takers: a frame was published, or the run ended
  bool quit_ = false;
  int users_ = 0;
  std::uint64_t run_ = 0;  // changes at each first start and last stop
  FramePtr latest_;
  std::uint64_t seq_ = 0;  // never reset, so a taker's `newer_than` stays meaningful across runs
  std::uint64_t content_ = 0;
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
  explicit SharedGrabber(std::shared_ptr<MutterGrabber> grabber) : grabber_(std::move(grabber)) {}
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
  std::shared_ptr<MutterGrabber> grabber_;
  std::atomic<int> starts_{0};
};

}  // namespace

std::unique_ptr<ScreenGrabber> make_mutter_grabber(std::shared_ptr<MutterRemote> remote) {
  static std::mutex mutex;
  static std::weak_ptr<MutterGrabber> one;
  std::lock_guard lock(mutex);
  std::shared_ptr<MutterGrabber> grabber = one.lock();
  if (!grabber) {
    grabber = std::make_shared<MutterGrabber>(std::move(remote));
    one = grabber;
  }
  return std::make_unique<SharedGrabber>(std::move(grabber));
}

}  // namespace vt::platform::wayland
