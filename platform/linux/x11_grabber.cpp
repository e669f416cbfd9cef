// X11 screen grabber: MIT-SHM capture of the primary monitor on a thread of
// its own. It captures when XDamage reports a change or the pointer moved,
// at most at the target rate and at least once a second, and only while a
// taker waits or took a frame lately; with no takers the thread is parked
// and holds no display connection.

#include "platform/linux/x11_display.h"
#include "platform/screen_grabber.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace vt::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A frame nobody asked for within this time is not captured: a stalled or
// slow viewer costs no captures that nobody takes.
constexpr auto TAKER_RECENT = 100ms;
constexpr auto HEARTBEAT = 1s;            // an unchanged screen is republished this often
constexpr auto RECONNECT_EVERY = 1s;      // a lost desktop is tried again at most this often
// Pointer motion from input devices (XTest included) wakes the grabber as raw
// motion events; it then asks where the pointer is, at most this often.
constexpr auto POINTER_READ_MIN = 4ms;
// A pointer moved by a client (XWarpPointer) raises no such event: asked this
// often, or at the old steady rate when the X server has no XInput 2.
constexpr auto POINTER_POLL_FALLBACK = 100ms;
constexpr auto POINTER_POLL_WITHOUT_XI2 = 8ms;
constexpr auto POINTER_POLL_IDLE = 100ms;

// Pixel buffers of frames whose last holder let go, kept for the next
// capture so that a frame costs no fresh pages. Frames may outlive the
// grabber: they hold the recycler weakly.
class Recycler {
 public:
  std::vector<std::uint8_t> take(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    for (auto it = spare_.begin(); it != spare_.end(); ++it) {
      if (it->size() == bytes) {
        auto v = std::move(*it);
        spare_.erase(it);
        return v;
      }
    }
    return std::vector<std::uint8_t>(bytes);
  }
  void give(std::vector<std::uint8_t>&& v) {
    std::lock_guard lock(mutex_);
    if (keep_ && spare_.size() < 2) spare_.push_back(std::move(v));
  }
  // While parked nothing is kept, so that an idle server holds no frame memory.
  void keep(bool on) {
    std::lock_guard lock(mutex_);
    keep_ = on;
    if (!on) spare_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> spare_;
  bool keep_ = true;
};

// One capture session: display connection, SHM image, damage object and
// RandR notification. It lives on the capture thread only. Any failed call
// makes its owner drop it.
class CaptureSession {
 public:
  CaptureSession() : display_(x11::open_display()) {
    Display* d = display_.get();
    root_ = DefaultRootWindow(d);
    monitor_ = x11::primary_monitor(d);
    if (monitor_.width <= 0 || monitor_.height <= 0) throw std::runtime_error("no monitor to capture");
    const int screen = DefaultScreen(d);
    if (XShmQueryExtension(d)) {
      image_ = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr, &shm_,
                               monitor_.width, monitor_.height);
    }
    if (image_ != nullptr) {
      shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
      if (shm_.shmid >= 0) {
        shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
        shm_.readOnly = False;
        // Marked for removal at once: the segment goes away with the last detach,
        // even if this process dies.
        attached_ = shm_.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(d, &shm_);
        XSync(d, False);
        shmctl(shm_.shmid, IPC_RMID, nullptr);
      }
      if (!attached_) release_shm();
    }
    int error_base = 0;
    if (XDamageQueryExtension(d, &damage_event_base_, &error_base)) {
      damage_ = XDamageCreate(d, root_, XDamageReportNonEmpty);
    }
    int xi_event = 0;
    int xi_error = 0;
    int major = 2;
    int minor = 0;
    if (XQueryExtension(d, "XInputExtension", &xi_opcode_, &xi_event, &xi_error) && XIQueryVersion(d, &major, &minor) == Success) {
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XISetMask(bits, XI_RawMotion);
      XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
      raw_motion_ = XISelectEvents(d, root_, &mask, 1) == Success;
    }
    // Screen size and monitor changes arrive as events, so that the capture
    // follows them at once rather than at the next periodic check.
    if (XRRQueryExtension(d, &randr_event_base_, &error_base)) {
      XRRSelectInput(d, root_, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    }
    XFlush(d);
  }

  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  ~CaptureSession() {
    if (damage_ != 0) XDamageDestroy(display_.get(), damage_);
    release_shm();
  }

  int fd() const { return ConnectionNumber(display_.get()); }
  const x11::MonitorRect& monitor() const { return monitor_; }

  struct Events {
    bool damaged = false;
    bool geometry = false;
    bool pointer_moved = false;
  };

  // True when pointer motion arrives as events, so the pointer need not be polled.
  bool motion_events() const { return raw_motion_; }

  // Reads every event that has arrived. Without XDamage every call reports
  // damage, so that the screen is still captured at the target rate.
  Events take_events() {
    Display* d = display_.get();
    Events got;
    got.damaged = damage_ == 0;
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (damage_ != 0 && ev.type == damage_event_base_ + XDamageNotify) {
        got.damaged = true;
      } else if (ev.type == GenericEvent && ev.xcookie.extension == xi_opcode_) {
        got.pointer_moved = true;
      } else if (randr_event_base_ != 0 && ev.type >= randr_event_base_ && ev.type <= randr_event_base_ + RRNotify) {
        XRRUpdateConfiguration(&ev);
        got.geometry = true;
      }
    }
    return got;
  }

  // True when nothing has been read into the queue since take_events.
  bool queue_empty() { return XEventsQueued(display_.get(), QueuedAlready) == 0; }

  bool monitor_changed() {
    const auto now = x11::primary_monitor(display_.get());
    return now.x != monitor_.x || now.y != monitor_.y || now.width != monitor_.width || now.height != monitor_.height;
  }

  // The pointer relative to the monitor; false when it is on another screen.
  bool pointer(int& x, int& y) {
    Window root_ret = 0;
    Window child_ret = 0;
    int rx = 0;
    int ry = 0;
    int wx = 0;
    int wy = 0;
    unsigned mask = 0;
    if (XQueryPointer(display_.get(), root_, &root_ret, &child_ret, &rx, &ry, &wx, &wy, &mask) == 0) return false;
    x = rx - monitor_.x;
    y = ry - monitor_.y;
    return true;
  }

  // Captures the monitor into `frame` (pixels, size, stride). False on failure.
  bool capture(Frame& frame, Recycler& recycler) {
    Display* d = display_.get();
    // Changes from here on raise a new damage event, so none is lost
    // between this capture and the next.
    if (damage_ != 0) XDamageSubtract(d, damage_, None, None);
    if (attached_) {
      if (!XShmGetImage(d, root_, image_, monitor_.x, monitor_.y, AllPlanes)) return false;
      return copy(image_, frame, recycler);
    }
    XImage* img = XGetImage(d, root_, monitor_.x, monitor_.y, static_cast<unsigned>(monitor_.width),
                            static_cast<unsigned>(monitor_.height), AllPlanes, ZPixmap);
    if (img == nullptr) return false;
    const bool ok = copy(img, frame, recycler);
    XDestroyImage(img);
    return ok;
  }

 private:
  static bool copy(XImage* img, Frame& frame, Recycler& recycler) {
    if (img->bits_per_pixel != 32 || img->bytes_per_line < img->width * 4) return false;
    frame.width = img->width;
    frame.height = img->height;
    frame.stride = static_cast<std::size_t>(img->bytes_per_line);
    const std::size_t bytes = frame.stride * static_cast<std::size_t>(img->height);
    frame.pixels = recycler.take(bytes);
    std::memcpy(frame.pixels.data(), img->data, bytes);
    return true;
  }

  void release_shm() {
    if (attached_) {
      XShmDetach(display_.get(), &shm_);
      XSync(display_.get(), False);
      attached_ = false;
    }
    if (shm_.shmaddr != nullptr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
    shm_.shmaddr = nullptr;
    if (image_ != nullptr) {
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
  }

  x11::DisplayPtr display_;
  Window root_ = 0;
  x11::MonitorRect monitor_;
  XShmSegmentInfo shm_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
  Damage damage_ = 0;
  int damage_event_base_ = 0;
  int randr_event_base_ = 0;
  int xi_opcode_ = 0;
  bool raw_motion_ = false;
};

bool same_picture(const Frame& a, const Frame& b) {
  return a.width == b.width && a.height == b.height && a.stride == b.stride && a.pixels == b.pixels;
}

class X11Grabber final : public ScreenGrabber {
 public:
  X11Grabber() : recycler_(std::make_shared<Recycler>()) {
    // Probe once so that a desktop we cannot reach fails start-up, not the first viewer.
    auto probe = x11::open_display();
    recycler_->keep(false);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }

  ~X11Grabber() override {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    poke();
    frame_ready_.notify_all();
    thread_.join();
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  bool start(int target_fps) override {
    if (target_fps < 1 || target_fps > 1000) return false;
    {
      std::lock_guard lock(mutex_);
      if (users_++ == 0) {
        ++run_;
        interval_ = std::chrono::microseconds(1'000'000 / target_fps);
      }
    }
    wake_.notify_all();
    return true;
  }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      if (users_ == 0) return;
      if (--users_ > 0) return;
      // An idle grabber has nothing to give: a frame kept from this run
      // would show a desktop that may have changed by the next one. The
      // frame itself lives on with whoever still holds it.
      ++run_;
      latest_.reset();
    }
    wake_.notify_all();
    poke();
    frame_ready_.notify_all();
  }

  FramePtr latest_frame(std::uint64_t newer_than) override {
    std::unique_lock lock(mutex_);
    if (users_ == 0) return nullptr;
    const std::uint64_t run = run_;
    const auto fresh = [&] { return latest_ && latest_->seq > newer_than; };
    // A frame kept for a while by nobody is stale when the screen has changed
    // since: then wait for the capture this call asks for.
    const auto current = [&] { return !change_pending_ || Clock::now() - captured_at_ <= interval_; };
    if (!fresh() || !current()) {
      // The capture thread may be napping for lack of takers.
      if (waiting_++ == 0 && Clock::now() - taken_at_ > TAKER_RECENT) poke();
      frame_ready_.wait_for(lock, 100ms, [&] {
        if (quit_ || run_ != run) return true;
        return fresh() && current();
      });
      --waiting_;
    }
    if (run_ != run || !fresh()) return nullptr;
    taken_at_ = Clock::now();
    return latest_;
  }

 private:
  struct Tick {
    bool wanted = false;
    std::uint64_t run = 0;
    std::chrono::microseconds interval{};
  };

  // Parks while nobody takes frames; otherwise says what this tick is for.
  // False when the grabber is being destroyed.
  bool next_tick(std::unique_ptr<CaptureSession>& session, Tick& tick, bool& parked) {
    std::unique_lock lock(mutex_);
    parked = false;
    if (users_ == 0 && !quit_) {
      parked = true;
      lock.unlock();
      session.reset();
      last_published_.reset();
      recycler_->keep(false);
      lock.lock();
      wake_.wait(lock, [&] { return quit_ || users_ > 0; });
      recycler_->keep(true);
    }
    if (quit_) return false;
    tick.run = run_;
    tick.interval = interval_;
    tick.wanted = waiting_ > 0 || Clock::now() - taken_at_ <= TAKER_RECENT;
    return true;
  }

  // Interrupts the capture thread's wait for X events.
  void poke() {
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
  }

  // Sleeps until `until`, or less when a taker arrives or the grabber parks.
  void nap(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, until, [&] { return quit_ || users_ == 0; });
  }

  void run() {
    std::unique_ptr<CaptureSession> session;
    auto last_attempt = Clock::now() - 1h;
    // Per-session state.
    bool changed = true;
    int last_x = INT_MIN;
    int last_y = INT_MIN;
    auto last_capture = Clock::now() - 1h;
    auto last_pointer = Clock::now() - 1h;
    auto last_check = Clock::now();
    bool pointer_moving = false;  // motion events came since the pointer was last read

    Tick tick;
    bool parked = false;
    while (next_tick(session, tick, parked)) {
      // A session closed for lack of takers is no failure: the next one opens at once.
      if (parked) last_attempt = Clock::now() - 1h;
      if (!session) {
        const auto now = Clock::now();
        if (now - last_attempt < RECONNECT_EVERY) {
          nap(last_attempt + RECONNECT_EVERY);
          continue;
        }
        last_attempt = now;
        try {
          session = std::make_unique<CaptureSession>();
        } catch (const std::exception&) {
          continue;
        }
        changed = true;
        last_x = last_y = INT_MIN;
        last_check = now;
        last_published_.reset();
      }

      const auto events = session->take_events();
      changed = changed || events.damaged;
      auto now = Clock::now();
      // A resolution or monitor change shows as a different primary monitor:
      // start over with a session for the new geometry.
      if (events.geometry || now - last_check >= HEARTBEAT) {
        last_check = now;
        if (session->monitor_changed()) {
          session.reset();
          last_attempt = now - RECONNECT_EVERY;  // a new geometry is no failure: reconnect at once
          continue;
        }
      }
      const auto pointer_poll = !tick.wanted                ? POINTER_POLL_IDLE
                                : session->motion_events() ? POINTER_POLL_FALLBACK
                                                           : POINTER_POLL_WITHOUT_XI2;
      if (events.pointer_moved) pointer_moving = true;
      int x = 0;
      int y = 0;
      bool pointer_known = false;
      bool pointer_read = false;
      const auto read_pointer = [&] {
        last_pointer = Clock::now();
        pointer_read = true;
        pointer_known = session->pointer(x, y);
        if (pointer_known && (x != last_x || y != last_y)) changed = true;
        if (pointer_known) {
          last_x = x;
          last_y = y;
        }
      };
      if (now - last_pointer >= pointer_poll || (pointer_moving && now - last_pointer >= POINTER_READ_MIN)) {
        read_pointer();
        pointer_moving = false;
      }
      {
        std::lock_guard lock(mutex_);
        if (tick.run == run_) change_pending_ = changed;
      }

      const bool due = changed || now - last_capture >= HEARTBEAT;
      if (tick.wanted && due && now - last_capture >= tick.interval) {
        if (!pointer_read) read_pointer();
        if (!capture_and_publish(*session, tick, pointer_known, x, y)) {
          session.reset();
          continue;
        }
        last_capture = now;
        changed = false;
      }

      // Wake for the next damage event, the next pointer poll, the moment the
      // rate allows a capture of a pending change, or the heartbeat.
      now = Clock::now();
      auto until = last_pointer + (pointer_moving ? POINTER_READ_MIN : pointer_poll);
      if (tick.wanted) {
        until = std::min(until, last_capture + HEARTBEAT);
        if (changed) until = std::min(until, last_capture + tick.interval);
      }
      if (!session->queue_empty() || until <= now) continue;
      pollfd p[2] = {{session->fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      const int n = poll(p, wake_fd_ >= 0 ? 2 : 1, static_cast<int>(std::max<long long>(1, ms)));
      if (n < 0 && errno != EINTR) session.reset();
      if (n > 0 && (p[0].revents & (POLLERR | POLLHUP)) != 0) session.reset();
      if (n > 0 && (p[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto r = read(wake_fd_, &count, sizeof count);
      }
    }
  }

  bool capture_and_publish(CaptureSession& session, const Tick& tick, bool pointer_known, int x, int y) {
    auto* raw = new Frame;
    // The deleter hands the pixels back for reuse; a frame that outlives the
    // grabber just frees them.
    std::shared_ptr<Frame> frame(raw, [recycler = std::weak_ptr<Recycler>(recycler_)](Frame* f) {
      if (auto r = recycler.lock()) r->give(std::move(f->pixels));
      delete f;
    });
    if (!session.capture(*frame, *recycler_)) return false;
    frame->pointer_known = pointer_known;
    frame->pointer_x = pointer_known ? x : 0;
    frame->pointer_y = pointer_known ? y : 0;
    // Saying that the picture is the same lets the encoder answer with the
    // part already made. A damage event is no proof of a change: the one
    // for a drawing that the last capture already showed can arrive after
    // that capture, so the pixels decide.
    const bool same = last_published_ && same_picture(*frame, *last_published_);
    {
      std::lock_guard lock(mutex_);
      // A capture that straddled the last stop belongs to a run that is over.
      if (tick.run != run_ || users_ == 0) return true;
      frame->seq = ++seq_;
      content_ += same ? 0 : 1;
      frame->content = content_;
      latest_ = frame;
      captured_at_ = Clock::now();
      change_pending_ = false;
    }
    last_published_ = std::move(frame);
    frame_ready_.notify_all();
    return true;
  }

  std::shared_ptr<Recycler> recycler_;

  std::mutex mutex_;
  std::condition_variable wake_;         // the capture thread: takers arrived, parked, quit
  std::condition_variable frame_ready_;  // takers: a frame was published, or the run ended
  bool quit_ = false;
  int users_ = 0;
  std::uint64_t run_ = 0;  // changes at each first start and last stop
  std::chrono::microseconds interval_{16667};
  FramePtr latest_;
  std::uint64_t seq_ = 0;  // never reset, so a taker's `newer_than` stays meaningful across runs
  std::uint64_t content_ = 0;
  bool change_pending_ = false;   // the screen changed after latest_ was captured
  int waiting_ = 0;               // callers inside latest_frame
  Clock::time_point taken_at_{};  // when a caller last took a frame
  Clock::time_point captured_at_{};
  int wake_fd_ = -1;

  FramePtr last_published_;  // capture thread only: the frame the next is compared with
  std::thread thread_;
};

}  // namespace

std::unique_ptr<ScreenGrabber> make_screen_grabber() { return std::make_unique<X11Grabber>(); }

}  // namespace vt::platform
