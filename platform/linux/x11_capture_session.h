#pragma once

// One capture session of the X11 screen grabber: the display connection, the
// MIT-SHM capture buffers, the damage object and the RandR notification, and
// the comparison of a capture with the one before. The grabber (x11_grabber.cpp) decides
// when to capture and publishes what a session captured.
//
// Include only from .cpp files: it includes Xlib (see x11_display.h).

#include "platform/linux/x11_display.h"
#include "platform/screen_grabber.h"

#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace vt::platform::x11 {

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

class ShmBlock;

// One capture session. It lives on the capture thread only. Any failed call
// makes its owner drop it; the constructor throws when the display or its
// monitor cannot be had.
class CaptureSession {
 public:
  using Clock = std::chrono::steady_clock;

  CaptureSession();
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;
  ~CaptureSession();

  int fd() const { return ConnectionNumber(display_.get()); }
  const MonitorRect& monitor() const { return monitor_; }
  bool broken() const { return lost(display_.get()); }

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
  Events take_events();

  // True when nothing was drawn on the monitor since the baseline (the
  // capture last marked so) up to the requests made so far, as far as
  // XDamage tells. Never true without it.
  bool undamaged_since_baseline();

  // Where the last capture may differ from the baseline: the damage since.
  // The whole monitor without XDamage.
  Area damage_since_baseline() const;

  // True when nothing has been read into the queue since the last event
  // read, and nothing read waits to be taken. Drawing in the area damaged
  // since the last capture raises no further event, so damage read right
  // after a capture must be taken without waiting for one.
  bool nothing_to_take();

  // Makes the last capture the baseline of the next ones.
  void baseline_taken() {
    since_baseline_ = after_capture_;
    baseline_tiles_.swap(capture_tiles_);
    baseline_known_ = capture_known_;
  }

  // Whether the last capture (`frame`) shows the baseline's pixels within
  // `where`, by a signature of each square of tiles: the baseline's pixels
  // themselves need not be kept, so its buffer can take the next capture.
  // Call it once for every capture that may become the baseline; it gives
  // `frame` the signatures of its tiles.
  bool same_as_baseline(Frame& frame, const Area& where);

  // The last capture again, when nothing was drawn since: a frame over the
  // same pixels (and their tile signatures). False when there is none.
  bool last_capture_again(Frame& frame);

  Area whole() const { return Area{0, 0, monitor_.width, monitor_.height}; }

  // The pointer relative to the monitor; false when it is on another screen.
  bool pointer(int& x, int& y);

  bool monitor_changed();

  enum class Shot { taken, no_buffer, failed };

  // Captures the monitor into `frame` (size, stride, pixels and what keeps
  // them). no_buffer when frames still show every capture buffer.
  Shot capture(Frame& frame);

 private:
  struct Buffer {
    std::shared_ptr<ShmBlock> block;
    XShmSegmentInfo info{};
    XImage* image = nullptr;
    Clock::time_point used{};  // last captured into
    std::weak_ptr<const void> lease;  // what the frames showing it share
  };

  // Buffers are taken in order, so those at the end are the spares.
  void let_spares_go(Clock::time_point now);

  // A buffer that no frame shows, made if there are fewer than the bound
  // and none came free for a little while; nullptr meanwhile.
  Buffer* free_buffer();

  bool add_buffer();

  // same_as_baseline without handing the signatures on.
  bool compare_tiles(const Frame& frame, const Area& where);

  // Reads every event that has arrived; damage goes into the area since the
  // baseline, and into `extra` if given.
  void read_events(Area* extra);

  DisplayPtr display_;
  Window root_ = 0;
  MonitorRect monitor_;
  bool use_shm_ = false;
  std::vector<std::unique_ptr<Buffer>> buffers_;  // the XImage of each points at its own info
  Buffer* last_buffer_ = nullptr;            // the one captured into last
  bool none_free_ = false;                   // since none_free_since_, every buffer was shown by a frame
  Clock::time_point none_free_since_{};
  std::shared_ptr<const void> last_image_;   // without shared memory, the last capture
  Frame last_shape_;                         // its size and stride
  // Signatures of the baseline and of the last capture, a hash of each tile.
  std::vector<std::uint64_t> baseline_tiles_, capture_tiles_;
  bool baseline_known_ = false, capture_known_ = false;
  // The last capture's signatures as its frames carry them.
  std::shared_ptr<const std::vector<std::uint64_t>> capture_signatures_;
  Damage damage_ = 0;
  int damage_event_base_ = 0;
  int randr_event_base_ = 0;
  int xi_opcode_ = 0;
  bool raw_motion_ = false;
  Events pending_;       // read but not yet taken
  Area since_baseline_;  // damage read since (and with) the events right after the baseline's capture
  Area after_capture_;   // damage read right after the last capture
};

}  // namespace vt::platform::x11
