// X11 screen grabber: MIT-SHM capture of the primary monitor on a thread of
// its own, publishing a frame only when XDamage saw a change, the pointer
// moved, or a second passed. An idle desktop therefore costs one pointer
// query per tick and nothing else.

#include "platform/linux/x11_display.h"
#include "platform/screen_grabber.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <opencv2/imgproc.hpp>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace vt::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One capture session: display connection, SHM image and damage object. It
// lives on the capture thread only, from start to stop.
class CaptureSession {
 public:
  CaptureSession() : display_(x11::open_display()) {
    Display* d = display_.get();
    root_ = DefaultRootWindow(d);
    monitor_ = x11::primary_monitor(d);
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
  }

  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  ~CaptureSession() {
    if (damage_ != 0) XDamageDestroy(display_.get(), damage_);
    release_shm();
  }

  // True when the screen changed since the last call (always true without XDamage).
  bool take_damage() {
    if (damage_ == 0) return true;
    Display* d = display_.get();
    bool damaged = false;
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == damage_event_base_ + XDamageNotify) damaged = true;
    }
    if (damaged) XDamageSubtract(d, damage_, None, None);
    return damaged;
  }

  bool monitor_changed() {
    const auto now = x11::primary_monitor(display_.get());
    return now.x != monitor_.x || now.y != monitor_.y || now.width != monitor_.width || now.height != monitor_.height;
  }

  bool pointer(int& x, int& y) {
    Window root_ret = 0;
    Window child_ret = 0;
    int wx = 0;
    int wy = 0;
    unsigned mask = 0;
    return XQueryPointer(display_.get(), root_, &root_ret, &child_ret, &x, &y, &wx, &wy, &mask) != 0;
  }

  // Captures the monitor into `bgr`. False on failure.
  bool capture(cv::Mat& bgr) {
    Display* d = display_.get();
    if (attached_) {
      if (!XShmGetImage(d, root_, image_, monitor_.x, monitor_.y, AllPlanes)) return false;
      return convert(image_, bgr);
    }
    XImage* img = XGetImage(d, root_, monitor_.x, monitor_.y, static_cast<unsigned>(monitor_.width),
                            static_cast<unsigned>(monitor_.height), AllPlanes, ZPixmap);
    if (img == nullptr) return false;
    const bool ok = convert(img, bgr);
    XDestroyImage(img);
    return ok;
  }

 private:
  static bool convert(XImage* img, cv::Mat& bgr) {
    if (img->bits_per_pixel != 32) return false;
    cv::Mat bgra(img->height, img->width, CV_8UC4, img->data, static_cast<size_t>(img->bytes_per_line));
    cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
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
};

// front_ is written by the capture thread alone, so it may read it unlocked.
bool same_picture(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type() || !a.isContinuous() || !b.isContinuous()) return false;
  return std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

class X11Grabber final : public ScreenGrabber {
 public:
  X11Grabber() {
    // Probe once so that a desktop we cannot reach fails start-up, not the first viewer.
    auto probe = x11::open_display();
  }

  ~X11Grabber() override { halt(); }

  bool start(int target_fps) override {
    std::lock_guard control(control_mutex_);
    if (users_ == 0) {
      // A thread left from the last stop may still be finishing.
      if (thread_.joinable()) thread_.join();
      std::unique_ptr<CaptureSession> session;
      try {
        session = std::make_unique<CaptureSession>();
      } catch (const std::exception&) {
        return false;
      }
      const auto tick = std::chrono::microseconds(1'000'000 / std::max(1, target_fps));
      {
        std::lock_guard lock(frame_mutex_);
        running_ = true;
        tick_ = tick;
      }
      thread_ = std::thread([this, tick, s = std::move(session)]() mutable { run(std::move(s), tick); });
    }
    ++users_;
    return true;
  }

  void stop() override {
    std::lock_guard control(control_mutex_);
    if (users_ == 0) return;
    if (--users_ == 0) halt();
  }

  GrabStatus latest_frame(std::uint64_t newer_than, cv::Mat& out, FrameStamp& stamp) override {
    std::unique_lock lock(frame_mutex_);
    if (running_) {
      // A frame kept for a while by nobody is stale when the screen has
      // changed since: wait for the capture this call asks for.
      ++waiting_;
      frame_ready_.wait_for(lock, 100ms, [&] {
        if (!running_) return true;
        if (seq_ <= newer_than) return false;
        return !change_pending_ || Clock::now() - captured_at_ <= 2 * tick_;
      });
      --waiting_;
    }
    if (seq_ <= newer_than || front_.empty()) return GrabStatus::timeout;
    front_.copyTo(out);
    stamp = {seq_, content_};
    taken_at_ = Clock::now();
    return GrabStatus::ok;
  }

 private:
  void halt() {
    {
      std::lock_guard lock(frame_mutex_);
      running_ = false;
      // An idle grabber has nothing to give: a frame kept from the last run
      // would show a desktop that may have changed since.
      front_.release();
    }
    frame_ready_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Captures only while someone watches: a caller waits in latest_frame or
  // took a frame within the last 100 ms. A stalled or slow viewer thus costs
  // no captures that nobody takes; changes seen meanwhile stay pending.
  void run(std::unique_ptr<CaptureSession> session, std::chrono::microseconds tick) {
    cv::Mat back;
    auto last_check = Clock::now();
    int last_x = INT32_MIN;
    int last_y = INT32_MIN;
    bool changed = false;
    auto last_publish = Clock::now() - 1h;
    auto next = Clock::now();
    for (;;) {
      bool wanted = false;
      {
        std::lock_guard lock(frame_mutex_);
        if (!running_) return;
        wanted = waiting_ > 0 || Clock::now() - taken_at_ <= 100ms;
      }
      // A resolution or monitor change shows as a different primary monitor:
      // start over with a session for the new geometry.
      if (Clock::now() - last_check >= 1s) {
        last_check = Clock::now();
        if (session->monitor_changed()) {
          try {
            session = std::make_unique<CaptureSession>();
          } catch (const std::exception&) {
            // The display went away; keep trying with the old session.
          }
        }
      }
      changed = session->take_damage() || changed;
      int x = 0;
      int y = 0;
      changed = (session->pointer(x, y) && (x != last_x || y != last_y)) || changed;
      last_x = x;
      last_y = y;
      const auto now = Clock::now();
      {
        std::lock_guard lock(frame_mutex_);
        change_pending_ = changed;
      }
      if (wanted && (changed || now - last_publish >= 1s)) {
        if (session->capture(back)) {
          // The once-a-second capture of a screen nothing was seen to change
          // nearly always shows the same picture; saying so lets each viewer
          // resend its last part instead of making it again.
          const bool same = !changed && same_picture(back, front_);
          last_publish = now;
          changed = false;
          {
            std::lock_guard lock(frame_mutex_);
            std::swap(front_, back);
            ++seq_;
            if (!same) ++content_;
            captured_at_ = now;
            change_pending_ = false;
          }
          frame_ready_.notify_all();
        }
      }
      next += tick;
      const auto after = Clock::now();
      if (next < after) next = after;  // never try to catch up on missed ticks
      std::this_thread::sleep_until(next);
    }
  }

  std::mutex control_mutex_;  // serialises start and stop
  int users_ = 0;
  std::thread thread_;

  std::mutex frame_mutex_;
  std::condition_variable frame_ready_;
  bool running_ = false;
  cv::Mat front_;
  std::uint64_t seq_ = 0;
  std::uint64_t content_ = 0;
  Clock::time_point captured_at_{};
  bool change_pending_ = false;  // the screen changed after front_ was captured
  int waiting_ = 0;              // callers inside latest_frame
  Clock::time_point taken_at_{};  // when a caller last took a frame
  std::chrono::microseconds tick_{16667};
};

}  // namespace

std::unique_ptr<ScreenGrabber> make_screen_grabber() { return std::make_unique<X11Grabber>(); }

}  // namespace vt::platform
