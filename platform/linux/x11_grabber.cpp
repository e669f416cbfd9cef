// X11 screen grabber: MIT-SHM capture of the primary monitor on a thread of
// its own. It captures when XDamage reports a change or the pointer moved,
// at most at the target rate and at least once a second, and only while a
// taker waits or took a frame lately; with no takers the thread is parked
// and holds no display connection.
//
// A capture lands straight in one of a few shared memory buffers of the
// session, and the published frame shows that buffer's pixels: nothing is
// copied. A buffer is captured into again only once no frame shows it.
//
// Whether a capture shows a new picture is decided by comparing pixels, but
// only where XDamage reported drawing since the frame it is compared with
// (and, once a second, everywhere). The damage object is reset just before
// each capture. The damage read right after a capture's reply, together with
// all read later up to and including the read right after the next capture's
// reply, covers every drawing between the two pictures:
// - drawing before the reset raised an event that was read before the
//   capture's reply, or right after it;
// - drawing between the reset and the capture raised an event (the damage
//   was empty) that came before the reply;
// - drawing after a capture raised an event of its own, or grew no bounding
//   box because an event since the reset already covers it: an event that
//   came before that capture's reply (read right after it) or later.
// With no damage at all since the frame before, a capture for a moved
// pointer, or the heartbeat, shows that frame's pixels again without
// reading the screen; the screen is still read and compared whole every few
// seconds, and about once a second while it changes.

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
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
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
// A screen without damage is still read this often, and compared whole,
// so that even drawing that XDamage missed shows: reading and comparing it
// is most of what a still screen costs.
constexpr auto READ_UNDAMAGED_EVERY = 5s;
// Pointer motion from input devices (XTest included) wakes the grabber as raw
// motion events; it then asks where the pointer is, at most this often.
constexpr auto POINTER_READ_MIN = 4ms;
// A pointer moved by a client (XWarpPointer) raises no such event: asked this
// often, or at the old steady rate when the X server has no XInput 2.
constexpr auto POINTER_POLL_FALLBACK = 100ms;
constexpr auto POINTER_POLL_WITHOUT_XI2 = 8ms;
constexpr auto POINTER_POLL_IDLE = 100ms;
// Capture buffers per session: one being filled, the newest frame, and one
// that a taker is still reading. With all of them held, a capture waits this
// long and tries again.
constexpr std::size_t CAPTURE_BUFFERS = 3;
constexpr auto BUFFER_RETRY = 2ms;
// A buffer beyond the first that no capture needed for this long is let go:
// a still screen, or takers that keep up, need fewer.
constexpr auto BUFFER_SPARE_FOR = 1s;

// A rectangle of the monitor, [x0, x1) × [y0, y1) in monitor pixels.
struct Area {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  void add(const Area& o) {
    if (o.empty()) return;
    if (empty()) {
      *this = o;
      return;
    }
    x0 = std::min(x0, o.x0);
    y0 = std::min(y0, o.y0);
    x1 = std::max(x1, o.x1);
    y1 = std::max(y1, o.y1);
  }
};

// A System V shared memory block mapped into this process. Frames showing
// its pixels may outlive the session that made it, so it is shared with them.
class ShmBlock {
 public:
  explicit ShmBlock(std::size_t bytes) {
    id_ = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id_ < 0) throw std::runtime_error("no shared memory for a capture");
    void* at = shmat(id_, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
      shmctl(id_, IPC_RMID, nullptr);
      throw std::runtime_error("cannot map shared memory for a capture");
    }
    addr_ = static_cast<std::uint8_t*>(at);
  }
  ShmBlock(const ShmBlock&) = delete;
  ShmBlock& operator=(const ShmBlock&) = delete;
  ~ShmBlock() {
    remove();
    shmdt(addr_);
  }

  int id() const { return id_; }
  std::uint8_t* addr() const { return addr_; }
  // Marks the block for removal: it goes away with its last detach, even if
  // the process dies. Once the X server has attached it, nobody else needs to.
  void remove() {
    if (!removed_) shmctl(id_, IPC_RMID, nullptr);
    removed_ = true;
  }

  // Set while a frame shows the pixels; cleared (on any thread) by the last
  // such frame going away, after its holders' last reads.
  std::atomic<bool> lent{false};

 private:
  int id_ = -1;
  std::uint8_t* addr_ = nullptr;
  bool removed_ = false;
};

// What frames over a capture buffer share: it hands the buffer back when the
// last of them goes.
struct Lease {
  explicit Lease(std::shared_ptr<ShmBlock> b) : block(std::move(b)) { block->lent.store(true, std::memory_order_relaxed); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { block->lent.store(false, std::memory_order_release); }
  std::shared_ptr<ShmBlock> block;
};

// Whether the pixels of two frames of one session agree within `where`.
bool same_pixels(const Frame& a, const Frame& b, const Area& where) {
  if (a.width != b.width || a.height != b.height || a.stride != b.stride) return false;
  const auto row_bytes = static_cast<std::size_t>(where.x1 - where.x0) * 4;
  const auto left = static_cast<std::size_t>(where.x0) * 4;
  for (int y = where.y0; y < where.y1; ++y) {
    const std::size_t at = static_cast<std::size_t>(y) * a.stride + left;
    if (std::memcmp(a.pixels + at, b.pixels + at, row_bytes) != 0) return false;
  }
  return true;
}

// One capture session: display connection, SHM capture buffers, damage
// object and RandR notification. It lives on the capture thread only. Any
// failed call makes its owner drop it.
class CaptureSession {
 public:
  CaptureSession() : display_(x11::open_display()) {
    Display* d = display_.get();
    root_ = DefaultRootWindow(d);
    monitor_ = x11::primary_monitor(d);
    if (monitor_.width <= 0 || monitor_.height <= 0) throw std::runtime_error("no monitor to capture");
    // The first buffer is made now, to learn whether the X server takes
    // shared memory from this process at all; without it, plain GetImage.
    use_shm_ = XShmQueryExtension(d) && add_buffer();
    int error_base = 0;
    if (XDamageQueryExtension(d, &damage_event_base_, &error_base)) {
      damage_ = XDamageCreate(d, root_, XDamageReportBoundingBox);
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
    Display* d = display_.get();
    // Requests on a broken connection are unsafe; the X server let go of
    // everything with it anyway.
    const bool alive = !x11::lost(d);
    if (alive && damage_ != 0) XDamageDestroy(d, damage_);
    for (auto& b : buffers_) {
      if (alive) XShmDetach(d, &b->info);
    }
    if (alive && !buffers_.empty()) XSync(d, False);
    // A block that a frame still shows stays mapped until that frame goes.
    for (auto& b : buffers_) destroy_image(b->image);
  }

  int fd() const { return ConnectionNumber(display_.get()); }
  const x11::MonitorRect& monitor() const { return monitor_; }
  bool broken() const { return x11::lost(display_.get()); }

  struct Events {
    bool damaged = false;
    bool geometry = false;
    bool pointer_moved = false;
  };

  // True when pointer motion arrives as events, so the pointer need not be polled.
  bool motion_events() const { return raw_motion_; }

  // Every event that has arrived, with those read during the calls since
  // the last take. Without XDamage every call reports damage, so that the
  // screen is still captured at the target rate.
  Events take_events() {
    read_events(nullptr);
    Events got = std::exchange(pending_, {});
    got.damaged = got.damaged || damage_ == 0;
    return got;
  }

  // True when nothing was drawn on the monitor since the baseline (the
  // capture last marked so) up to the requests made so far, as far as
  // XDamage tells. Never true without it.
  bool undamaged_since_baseline() {
    if (damage_ == 0) return false;
    read_events(nullptr);
    return since_baseline_.empty();
  }

  // Where the last capture may differ from the baseline: the damage since.
  // The whole monitor without XDamage.
  Area damage_since_baseline() const {
    if (damage_ == 0) return whole();
    return since_baseline_;
  }

  // True when nothing has been read into the queue since the last event
  // read, and nothing read waits to be taken. Drawing in the area damaged
  // since the last capture raises no further event, so damage read right
  // after a capture must be taken without waiting for one.
  bool nothing_to_take() {
    return !pending_.damaged && !pending_.geometry && !pending_.pointer_moved &&
           XEventsQueued(display_.get(), QueuedAlready) == 0;
  }

  // Makes the last capture the baseline of the next ones.
  void baseline_taken() { since_baseline_ = after_capture_; }

  Area whole() const { return Area{0, 0, monitor_.width, monitor_.height}; }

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

  bool monitor_changed() {
    const auto now = x11::primary_monitor(display_.get());
    return now.x != monitor_.x || now.y != monitor_.y || now.width != monitor_.width || now.height != monitor_.height;
  }

  enum class Shot { taken, no_buffer, failed };

  // Captures the monitor into `frame` (size, stride, pixels and what keeps
  // them). no_buffer when frames still show every capture buffer.
  Shot capture(Frame& frame) {
    Display* d = display_.get();
    Buffer* buffer = nullptr;
    if (use_shm_) {
      buffer = free_buffer();
      if (buffer == nullptr) return Shot::no_buffer;
    }
    // Drawing from here on raises a new damage event; what came before is
    // in this capture. The damage is reset first so that nothing drawn
    // before the capture is left without an event.
    read_events(nullptr);
    if (damage_ != 0) XDamageSubtract(d, damage_, None, None);
    pending_.damaged = false;
    if (buffer != nullptr) {
      if (!XShmGetImage(d, root_, buffer->image, monitor_.x, monitor_.y, AllPlanes)) return Shot::failed;
      if (!usable(buffer->image)) return Shot::failed;
      describe(buffer->image, frame);
      auto lease = std::make_shared<const Lease>(buffer->block);
      frame.pixels = buffer->block->addr();
      frame.storage = std::move(lease);
      buffer->used = Clock::now();
      let_spares_go(buffer->used);
    } else {
      XImage* img = XGetImage(d, root_, monitor_.x, monitor_.y, static_cast<unsigned>(monitor_.width),
                              static_cast<unsigned>(monitor_.height), AllPlanes, ZPixmap);
      if (img == nullptr) return Shot::failed;
      std::shared_ptr<XImage> owned(img, destroy_image);
      if (!usable(img)) return Shot::failed;
      describe(img, frame);
      frame.pixels = reinterpret_cast<const std::uint8_t*>(img->data);
      frame.storage = std::move(owned);
    }
    // Events that came with the reply, and drawing since the reset that
    // the capture may or may not show.
    after_capture_ = {};
    read_events(&after_capture_);
    return Shot::taken;
  }

 private:
  struct Buffer {
    std::shared_ptr<ShmBlock> block;
    XShmSegmentInfo info{};
    XImage* image = nullptr;
    Clock::time_point used{};  // last captured into
  };

  static void destroy_image(XImage* img) {
    if (img == nullptr) return;
    // An SHM image's pixels belong to its block.
    if (img->obdata != nullptr) img->data = nullptr;
    XDestroyImage(img);
  }

  static bool usable(const XImage* img) { return img->bits_per_pixel == 32 && img->bytes_per_line >= img->width * 4; }

  static void describe(const XImage* img, Frame& frame) {
    frame.width = img->width;
    frame.height = img->height;
    frame.stride = static_cast<std::size_t>(img->bytes_per_line);
  }

  // Buffers are taken in order, so those at the end are the spares.
  void let_spares_go(Clock::time_point now) {
    while (buffers_.size() > 1) {
      Buffer& b = *buffers_.back();
      if (b.block->lent.load(std::memory_order_acquire) || now - b.used < BUFFER_SPARE_FOR) return;
      XShmDetach(display_.get(), &b.info);
      destroy_image(b.image);
      buffers_.pop_back();
    }
  }

  // A buffer that no frame shows, made if there are fewer than the bound.
  Buffer* free_buffer() {
    for (auto& b : buffers_) {
      if (!b->block->lent.load(std::memory_order_acquire)) return b.get();
    }
    if (buffers_.size() < CAPTURE_BUFFERS && add_buffer()) return buffers_.back().get();
    return nullptr;
  }

  bool add_buffer() {
    Display* d = display_.get();
    const int screen = DefaultScreen(d);
    auto b = std::make_unique<Buffer>();
    b->image = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr, &b->info,
                               static_cast<unsigned>(monitor_.width), static_cast<unsigned>(monitor_.height));
    if (b->image == nullptr) return false;
    try {
      b->block = std::make_shared<ShmBlock>(static_cast<std::size_t>(b->image->bytes_per_line) * b->image->height);
    } catch (const std::runtime_error&) {
      destroy_image(b->image);
      return false;
    }
    b->info.shmid = b->block->id();
    b->info.shmaddr = b->image->data = reinterpret_cast<char*>(b->block->addr());
    b->info.readOnly = False;
    const bool attached = XShmAttach(d, &b->info) != 0;
    XSync(d, False);
    b->block->remove();
    // An X server that cannot reach our memory (another host, say) says so
    // with an error, which the sync brings in.
    if (!attached || x11::take_error(d) || x11::lost(d)) {
      destroy_image(b->image);
      return false;
    }
    b->used = Clock::now();
    buffers_.push_back(std::move(b));
    return true;
  }

  // Reads every event that has arrived; damage goes into the area since the
  // baseline, and into `extra` if given.
  void read_events(Area* extra) {
    Display* d = display_.get();
    while (!x11::lost(d) && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (damage_ != 0 && ev.type == damage_event_base_ + XDamageNotify) {
        const auto& area = reinterpret_cast<const XDamageNotifyEvent&>(ev).area;
        // Only what lies on the monitor counts.
        Area a{std::max(0, area.x - monitor_.x), std::max(0, area.y - monitor_.y),
               std::min(monitor_.width, area.x + static_cast<int>(area.width) - monitor_.x),
               std::min(monitor_.height, area.y + static_cast<int>(area.height) - monitor_.y)};
        if (a.empty()) continue;
        pending_.damaged = true;
        since_baseline_.add(a);
        if (extra != nullptr) extra->add(a);
      } else if (ev.type == GenericEvent && ev.xcookie.extension == xi_opcode_) {
        pending_.pointer_moved = true;
      } else if (randr_event_base_ != 0 && ev.type >= randr_event_base_ && ev.type <= randr_event_base_ + RRNotify) {
        XRRUpdateConfiguration(&ev);
        pending_.geometry = true;
      }
    }
  }

  x11::DisplayPtr display_;
  Window root_ = 0;
  x11::MonitorRect monitor_;
  bool use_shm_ = false;
  std::vector<std::unique_ptr<Buffer>> buffers_;  // the XImage of each points at its own info
  Damage damage_ = 0;
  int damage_event_base_ = 0;
  int randr_event_base_ = 0;
  int xi_opcode_ = 0;
  bool raw_motion_ = false;
  Events pending_;       // read but not yet taken
  Area since_baseline_;  // damage read since (and with) the events right after the baseline's capture
  Area after_capture_;   // damage read right after the last capture
};

class X11Grabber final : public ScreenGrabber {
 public:
  X11Grabber() {
    // Probe once so that a desktop we cannot reach fails start-up, not the first viewer.
    auto probe = x11::open_display();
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

  // What the capture thread knows of its session's pictures.
  struct Pictures {
    FramePtr last_published;          // the frame the next is compared with
    std::uint64_t run = 0;            // the run it was published in
    Clock::time_point grabbed_at{};   // the last capture that read the screen
    Clock::time_point compared_at{};  // the last comparison of the whole picture
  };

  enum class Outcome { done, no_buffer, failed };

  // Parks while nobody takes frames; otherwise says what this tick is for.
  // False when the grabber is being destroyed.
  bool next_tick(std::unique_ptr<CaptureSession>& session, Tick& tick, bool& parked) {
    std::unique_lock lock(mutex_);
    parked = false;
    if (users_ == 0 && !quit_) {
      parked = true;
      lock.unlock();
      // The session's capture buffers go with it, but for those that frames
      // still show: they go with the last of those frames.
      pictures_ = {};
      session.reset();
      lock.lock();
      wake_.wait(lock, [&] { return quit_ || users_ > 0; });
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
    // Captures of a changing screen keep to a grid of the interval, so that
    // waking a little late does not stretch the next interval too.
    auto next_capture = Clock::now() - 1h;
    auto retry_at = Clock::now() - 1h;  // when no capture buffer was free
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
        pictures_ = {};
        try {
          session = std::make_unique<CaptureSession>();
        } catch (const std::exception&) {
          continue;
        }
        changed = true;
        last_x = last_y = INT_MIN;
        last_check = now;
      }

      const auto events = session->take_events();
      if (session->broken()) {
        session.reset();
        continue;
      }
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
      if (tick.wanted && due && now >= next_capture && now >= retry_at) {
        if (!pointer_read) read_pointer();
        const auto outcome = capture_and_publish(*session, tick, pointer_known, x, y);
        if (outcome == Outcome::failed || session->broken()) {
          session.reset();
          continue;
        }
        if (outcome == Outcome::no_buffer) {
          retry_at = now + BUFFER_RETRY;
        } else {
          last_capture = now;
          next_capture = now - next_capture < tick.interval ? next_capture + tick.interval : now + tick.interval;
          changed = false;
        }
      }

      // Wake for the next damage event, the next pointer poll, the moment the
      // rate allows a capture of a pending change, or the heartbeat.
      now = Clock::now();
      auto until = last_pointer + (pointer_moving ? POINTER_READ_MIN : pointer_poll);
      if (tick.wanted) {
        until = std::min(until, std::max(last_capture + HEARTBEAT, retry_at));
        if (changed) until = std::min(until, std::max(next_capture, retry_at));
      }
      if (!session->nothing_to_take() || until <= now) continue;
      pollfd p[2] = {{session->fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
      const timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      const int n = ppoll(p, wake_fd_ >= 0 ? 2 : 1, &wait, nullptr);
      if (n < 0 && errno != EINTR) session.reset();
      if (n > 0 && (p[0].revents & (POLLERR | POLLHUP)) != 0) session.reset();
      if (n > 0 && (p[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto r = read(wake_fd_, &count, sizeof count);
      }
    }
  }

  Outcome capture_and_publish(CaptureSession& session, const Tick& tick, bool pointer_known, int x, int y) {
    auto frame = std::make_shared<Frame>();
    Pictures& p = pictures_;
    const auto now = Clock::now();
    bool same = false;
    bool grabbed = false;
    if (p.last_published && p.run == tick.run && now - p.grabbed_at < READ_UNDAMAGED_EVERY &&
        session.undamaged_since_baseline()) {
      // Nothing was drawn on the monitor since the frame before was
      // captured (the pointer moved, or this is the heartbeat): that frame's
      // picture is this one too.
      const Frame& before = *p.last_published;
      frame->width = before.width;
      frame->height = before.height;
      frame->stride = before.stride;
      frame->pixels = before.pixels;
      frame->storage = before.storage;
      same = true;
    } else {
      switch (session.capture(*frame)) {
        case CaptureSession::Shot::taken:
          break;
        case CaptureSession::Shot::no_buffer:
          return Outcome::no_buffer;
        case CaptureSession::Shot::failed:
          return Outcome::failed;
      }
      grabbed = true;
      p.grabbed_at = now;
      // Saying that the picture is the same lets the encoder answer with
      // the part already made. A damage event is no proof of a change: the
      // one for a drawing that the last capture already showed can arrive
      // after that capture, so the pixels decide.
      if (p.last_published) {
        const bool whole = now - p.compared_at >= HEARTBEAT;
        same = same_pixels(*frame, *p.last_published, whole ? session.whole() : session.damage_since_baseline());
        if (whole) p.compared_at = now;
      }
    }
    frame->pointer_known = pointer_known;
    frame->pointer_x = pointer_known ? x : 0;
    frame->pointer_y = pointer_known ? y : 0;
    {
      std::lock_guard lock(mutex_);
      // A capture that straddled the last stop belongs to a run that is over.
      if (tick.run != run_ || users_ == 0) return Outcome::done;
      frame->seq = ++seq_;
      content_ += same ? 0 : 1;
      frame->content = content_;
      latest_ = frame;
      captured_at_ = Clock::now();
      change_pending_ = false;
    }
    if (grabbed) session.baseline_taken();
    if (!p.last_published) p.compared_at = now;
    p.last_published = std::move(frame);
    p.run = tick.run;
    frame_ready_.notify_all();
    return Outcome::done;
  }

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

  Pictures pictures_;  // capture thread only
  std::thread thread_;
};

}  // namespace

std::unique_ptr<ScreenGrabber> make_screen_grabber() { return std::make_unique<X11Grabber>(); }

}  // namespace vt::platform
