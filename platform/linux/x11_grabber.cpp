// X11 screen grabber: MIT-SHM capture of the primary monitor on a thread of
// its own. It captures when XDamage reports a change or the pointer moved,
// at most at the target rate and at least once a second, and only while a
// taker waits or took a frame lately; with no takers the thread is parked
// and holds no display connection.
//
// A capture lands straight in one of a few shared memory buffers of the
// session, and the published frame shows that buffer's pixels: nothing is
// copied. A buffer is captured into again only once no frame shows it; the
// newest frame, when no taker holds it any more, is forgotten for the next
// capture rather than another buffer made (takers that are done with a frame
// at once then need one buffer, not two). The
// session (x11_capture_session.*) holds the buffers, the damage and the
// comparison; this file, the schedule: the grid of the target rate, the
// heartbeat, the pointer, parking, and publishing.
//
// Whether a capture shows a new picture is decided by comparing the
// signatures of its tiles with those of the frame before, but only where
// XDamage reported drawing since that frame (and, once a second, everywhere). The damage object is reset just before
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

#include "platform/linux/grabber_takers.h"
#include "platform/linux/x11_capture_session.h"
#include "platform/linux/x11_display.h"
#include "platform/screen_grabber.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

namespace vt::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using x11::CaptureSession;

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
// With every capture buffer of the session still held by frames, a capture
// waits this long and tries again.
constexpr auto BUFFER_RETRY = 2ms;

class X11Grabber final : public ScreenGrabber {
 public:
  X11Grabber() {
    // Probe once so that a desktop we cannot reach fails start-up, not the first viewer.
    auto probe = x11::open_display();
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }

  ~X11Grabber() override {
    takers_.end_thread(quit_, wake_, thread_, [this] { poke(); });
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  bool start(int target_fps) override {
    if (target_fps < 1 || target_fps > 1000) return false;
    {
      std::lock_guard lock(mutex_);
      if (takers_.add()) interval_ = std::chrono::microseconds(1'000'000 / target_fps);
    }
    wake_.notify_all();
    return true;
  }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      if (!takers_.remove()) return;
    }
    wake_.notify_all();
    poke();
  }

  FramePtr latest_frame(std::uint64_t newer_than) override {
    std::unique_lock lock(mutex_);
    // A frame kept for a while by nobody is stale when the screen has changed
    // since: then wait for the capture this call asks for.
    const auto current = [&] { return !change_pending_ || Clock::now() - captured_at_ <= interval_; };
    const auto waiting = [&](bool begins) {
      // The capture thread may be napping for lack of takers.
      if (!begins) {
        --waiting_;
      } else if (waiting_++ == 0 && Clock::now() - taken_at_ > TAKER_RECENT) {
        poke();
      }
    };
    FramePtr frame = takers_.take(lock, newer_than, current, waiting);
    if (frame) taken_at_ = Clock::now();
    return frame;
  }

 private:
  struct Tick {
    bool wanted = false;
    std::uint64_t run = 0;
    std::chrono::microseconds interval{};
  };

  // What the capture thread knows of its session's pictures.
  struct Pictures {
    bool published = false;           // a frame of this session was published, the one the next is compared with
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
    if (takers_.count() == 0 && !quit_) {
      parked = true;
      lock.unlock();
      // The session's capture buffers go with it, but for those that frames
      // still show: they go with the last of those frames.
      pictures_ = {};
      session.reset();
      lock.lock();
      wake_.wait(lock, [&] { return quit_ || takers_.count() > 0; });
    }
    if (quit_) return false;
    tick.run = takers_.run();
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
    wake_.wait_until(lock, until, [&] { return quit_ || takers_.count() == 0; });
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
        if (tick.run == takers_.run()) change_pending_ = changed;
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
    if (p.published && p.run == tick.run && now - p.grabbed_at < READ_UNDAMAGED_EVERY &&
        session.undamaged_since_baseline() && session.last_capture_again(*frame)) {
      // Nothing was drawn on the monitor since the frame before was
      // captured (the pointer moved, or this is the heartbeat): that frame's
      // picture is this one too, in the same buffer.
      same = true;
    } else {
      {
        // The buffer of the newest frame, when no taker holds it, takes this
        // capture: the first buffer free is taken, and spares go unused.
        std::lock_guard lock(mutex_);
        takers_.let_latest_go();
      }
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
      const bool whole = !p.published || now - p.compared_at >= HEARTBEAT;
      same = session.same_as_baseline(*frame, whole ? session.whole() : session.damage_since_baseline());
      same = same && p.published;
      if (whole) p.compared_at = now;
    }
    frame->pointer_known = pointer_known;
    frame->pointer_x = pointer_known ? x : 0;
    frame->pointer_y = pointer_known ? y : 0;
    {
      std::lock_guard lock(mutex_);
      // A capture that straddled the last stop belongs to a run that is over.
      if (tick.run != takers_.run() || takers_.count() == 0) return Outcome::done;
      takers_.publish(frame, !same);
      captured_at_ = Clock::now();
      change_pending_ = false;
    }
    if (grabbed) session.baseline_taken();
    p.published = true;
    p.run = tick.run;
    return Outcome::done;
  }

  GrabberTakers takers_;
  std::mutex& mutex_ = takers_.mutex();  // the takers and everything below
  std::condition_variable wake_;         // the capture thread: takers arrived, parked, quit
  bool quit_ = false;
  std::chrono::microseconds interval_{16667};
  bool change_pending_ = false;   // the screen changed after the latest frame was captured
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
