// The pointer watcher on X11: a thread with a display connection of its own,
// held only while someone listens. It sleeps until input moves the pointer
// (XInput 2 raw motion, XTest included) or the cursor changes (XFixes), and
// otherwise asks where the pointer is a few times a second, since a pointer
// moved by a program (XWarpPointer) raises no event. Changes that come
// faster than the listener's rate are gathered, not queued: the thread then
// sleeps until the rate allows the next call and reads the newest state.

#include "platform/linux/cursor_shape.h"
#include "platform/linux/pointer_listener.h"
#include "platform/linux/x11_backends.h"
#include "platform/linux/x11_display.h"
#include "platform/pointer_watcher.h"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

namespace vt::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto POLL_EVERY = 200ms;
constexpr auto RECONNECT_EVERY = 1s;
// Monitor changes come as RandR events, but not every change raises one
// (a monitor defined by a client): the layout is read again this often too.
constexpr auto MONITOR_CHECK_EVERY = 1s;

// One display connection and what it selected; watcher thread only.
class WatchSession {
 public:
  WatchSession() : display_(x11::open_display()) {
    Display* d = display_.get();
    root_ = DefaultRootWindow(d);
    monitor_ = x11::primary_monitor(d);
    int xi_event = 0;
    int xi_error = 0;
    int major = 2;
    int minor = 0;
    if (XQueryExtension(d, "XInputExtension", &xi_opcode_, &xi_event, &xi_error) &&
        XIQueryVersion(d, &major, &minor) == Success) {
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XISetMask(bits, XI_RawMotion);
      XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
      XISelectEvents(d, root_, &mask, 1);
    }
    int error_base = 0;
    if (XFixesQueryExtension(d, &fixes_event_base_, &error_base)) {
      fixes_ = true;
      XFixesSelectCursorInput(d, root_, XFixesDisplayCursorNotifyMask);
    }
    if (XRRQueryExtension(d, &randr_event_base_, &error_base)) {
      XRRSelectInput(d, root_, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    } else {
      randr_event_base_ = 0;
    }
    XFlush(d);
    x11::throw_if_lost(d);
  }

  int fd() const { return ConnectionNumber(display_.get()); }
  bool broken() const { return x11::lost(display_.get()); }
  // True when Xlib holds events already read from the connection, which a
  // wait on its descriptor would not see.
  bool queued() { return XEventsQueued(display_.get(), QueuedAlready) > 0; }

  // Reads every event that has arrived; true when one of them may have
  // changed the state.
  bool read_events() {
    Display* d = display_.get();
    bool changed = false;
    while (!x11::lost(d) && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == GenericEvent && ev.xcookie.extension == xi_opcode_) {
        changed = true;
      } else if (fixes_ && ev.type == fixes_event_base_ + XFixesCursorNotify) {
        cursor_known_ = false;
        changed = true;
      } else if (randr_event_base_ != 0 && ev.type >= randr_event_base_ && ev.type <= randr_event_base_ + RRNotify) {
        XRRUpdateConfiguration(&ev);
        monitor_ = x11::primary_monitor(d);
        changed = true;
      }
    }
    return changed;
  }

  // The state now; nothing when the connection broke.
  std::optional<PointerState> state() {
    Display* d = display_.get();
    if (Clock::now() - monitor_read_ >= MONITOR_CHECK_EVERY) {
      monitor_ = x11::primary_monitor(d);
      monitor_read_ = Clock::now();
    }
    const x11::PointerOnRoot at = x11::query_pointer(d, root_);
    const bool on_screen = at.same_screen;
    if (x11::lost(d)) return std::nullopt;
    if (!cursor_known_) read_cursor();
    if (x11::lost(d)) return std::nullopt;
    PointerState s;
    const int px = at.x - monitor_.x;
    const int py = at.y - monitor_.y;
    // The middle of the pointer's pixel, so that the fraction leads back to
    // that pixel whatever the rounding on the way.
    s.x = monitor_.width > 0 ? (px + 0.5) / monitor_.width : 0.0;
    s.y = monitor_.height > 0 ? (py + 0.5) / monitor_.height : 0.0;
    const bool on_monitor = on_screen && px >= 0 && py >= 0 && px < monitor_.width && py < monitor_.height;
    s.visible = on_monitor && !blank_;
    s.shape = shape_;
    return s;
  }

 private:
  void read_cursor() {
    cursor_known_ = true;
    shape_ = "arrow";
    blank_ = false;
    if (!fixes_) return;
    XFixesCursorImage* image = XFixesGetCursorImage(display_.get());
    if (image == nullptr) return;
    if (image->name != nullptr) shape_ = cursor_shape(image->name);
    // A program that hides the pointer (a game, a video player) sets a
    // cursor without a visible pixel.
    bool any = false;
    const std::size_t count = static_cast<std::size_t>(image->width) * image->height;
    for (std::size_t i = 0; i < count && !any; ++i) any = (image->pixels[i] >> 24) != 0;
    blank_ = !any;
    XFree(image);
  }

  x11::DisplayPtr display_;
  Window root_ = 0;
  x11::MonitorRect monitor_;
  Clock::time_point monitor_read_ = Clock::now();
  int xi_opcode_ = 0;
  bool fixes_ = false;
  int fixes_event_base_ = 0;
  int randr_event_base_ = 0;
  bool cursor_known_ = false;
  std::string shape_ = "arrow";
  bool blank_ = false;
};

class X11PointerWatcher final : public PointerWatcher {
 public:
  X11PointerWatcher() {
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }

  ~X11PointerWatcher() override {
    slot_.shut();
    poke();
    thread_.join();
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  void start(Listener listener, int max_per_second) override {
    slot_.set(std::move(listener), max_per_second);
    poke();
  }

  void stop() override {
    slot_.clear([this] { poke(); });
  }

 private:
  void poke() {
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
  }

  void drain_wake() {
    std::uint64_t count = 0;
    if (wake_fd_ >= 0) [[maybe_unused]] auto r = read(wake_fd_, &count, sizeof count);
  }

  // Sleeps until `until`, or less when poked; with `x_fd` also when X
  // events arrive.
  void wait(Clock::time_point until, int x_fd) {
    const auto now = Clock::now();
    if (until <= now) return;
    pollfd p[2] = {{wake_fd_, POLLIN, 0}, {x_fd, POLLIN, 0}};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
    const timespec span{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    const int n = ppoll(p, x_fd >= 0 ? 2 : 1, &span, nullptr);
    if (n > 0 && (p[0].revents & POLLIN) != 0) drain_wake();
  }

  void run() {
    std::unique_ptr<WatchSession> session;
    auto last_attempt = Clock::now() - 1h;
    std::optional<PointerState> current;
    std::optional<PointerState> delivered;
    std::uint64_t delivered_gen = 0;
    auto delivered_at = Clock::now() - 1h;
    auto next_read = Clock::now();
    for (;;) {
      const ListenerSlot::Turn turn = slot_.turn();
      if (!turn.listening && !turn.quit) {
        session.reset();
        current.reset();
        delivered.reset();
        slot_.park();
        last_attempt = Clock::now() - 1h;
        continue;
      }
      if (turn.quit) return;
      const std::uint64_t gen = turn.generation;
      const std::chrono::microseconds interval = turn.interval;
      if (!session) {
        const auto now = Clock::now();
        if (now - last_attempt < RECONNECT_EVERY) {
          wait(last_attempt + RECONNECT_EVERY, -1);
          continue;
        }
        last_attempt = now;
        try {
          session = std::make_unique<WatchSession>();
        } catch (const std::exception&) {
          continue;
        }
        current.reset();
        next_read = now;
      }
      const bool events = session->read_events();
      auto now = Clock::now();
      if (events || now >= next_read || !current) {
        current = session->state();
        next_read = now + POLL_EVERY;
      }
      if (session->broken() || !current) {
        session.reset();
        continue;
      }
      const bool owed = gen != delivered_gen || current != delivered;
      if (owed && now - delivered_at >= interval) {
        if (slot_.deliver(gen, *current)) {
          delivered = current;
          delivered_gen = gen;
          delivered_at = Clock::now();
        }
        continue;
      }
      // A change waits for the rate without reading X: events that come
      // meanwhile are read, all at once, when it is time.
      if (owed) {
        wait(delivered_at + interval, -1);
      } else if (!session->queued()) {
        wait(next_read, session->fd());
      }
    }
  }

  ListenerSlot slot_;
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<PointerWatcher> make_x11_pointer_watcher() { return std::make_unique<X11PointerWatcher>(); }

}  // namespace vt::platform
