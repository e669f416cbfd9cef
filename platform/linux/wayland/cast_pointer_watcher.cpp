// The pointer of a Wayland session as its screen-cast shows it (mutter's own
// cast, or a desktop portal's with the cursor as metadata): the cast carries
// the cursor's position (and its image when that changes) as metadata, which
// the grabber hands to the session. While someone listens,
// the watcher keeps a share of the cast running and reads that position at
// the listener's rate. The cursor's name is not in the cast: the shape is
// "arrow".

#include "platform/linux/pointer_listener.h"
#include "platform/linux/wayland/remote_backend.h"
#include "platform/linux/wayland/remote_session.h"

#include <chrono>
#include <optional>
#include <thread>

namespace vt::platform::wayland {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The cast's own rate; the pointer's news come with its buffers.
constexpr int CAST_FPS = 30;
constexpr auto SIZE_CHECK_EVERY = 1s;

class CastPointerWatcher final : public PointerWatcher {
 public:
  explicit CastPointerWatcher(std::shared_ptr<RemoteSession> remote)
      : remote_(std::move(remote)), cast_(make_cast_grabber(remote_)) {
    thread_ = std::thread([this] { run(); });
  }

  ~CastPointerWatcher() override {
    slot_.shut();
    thread_.join();
  }

  void start(Listener listener, int max_per_second) override { slot_.set(std::move(listener), max_per_second); }
  void stop() override {
    slot_.clear([] {});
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
    for (;;) {
      const ListenerSlot::Turn turn = slot_.turn();
      if (turn.quit) break;
      if (!turn.listening) {
        if (casting) cast_->stop();
        casting = false;
        delivered.reset();
        slot_.park();
        continue;
      }
      if (!casting) casting = cast_->start(CAST_FPS);
      const std::optional<PointerState> now_state = read();
      const auto now = Clock::now();
      const bool owed = now_state && (turn.generation != delivered_gen || now_state != delivered);
      if (owed && now - delivered_at >= turn.interval) {
        if (slot_.deliver(turn.generation, *now_state)) {
          delivered = now_state;
          delivered_gen = turn.generation;
          delivered_at = Clock::now();
        }
        continue;
      }
      slot_.wait_until(owed ? delivered_at + turn.interval : now + turn.interval, turn.generation);
    }
    if (casting) cast_->stop();
  }

  std::shared_ptr<RemoteSession> remote_;
  std::unique_ptr<ScreenGrabber> cast_;
  ScreenSize size_;                // watcher thread only
  Clock::time_point size_read_{};  // watcher thread only
  ListenerSlot slot_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<PointerWatcher> make_cast_pointer_watcher(std::shared_ptr<RemoteSession> remote) {
  return std::make_unique<CastPointerWatcher>(std::move(remote));
}

}  // namespace vt::platform::wayland
