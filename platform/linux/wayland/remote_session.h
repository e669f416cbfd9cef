#pragma once

#include "platform/input.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace vt::platform::wayland {

// What a running remote-desktop session casts: the primary monitor, as one
// PipeWire node.
struct CastStream {
  std::uint32_t node = 0;       // the PipeWire node id of the monitor's stream
  int width = 0, height = 0;    // the monitor in stream pixels
  std::uint64_t generation = 0; // grows with every new session
};

// A remote-desktop session of the Wayland compositor, shared by the screen
// grabber and the input controllers: input goes to the stream that is
// captured. Made on first use and again after it ended, at the pace of the
// implementation's back-off; each loss is logged once, with why.
//
// Thread-safety: every member may be called from any thread.
class RemoteSession {
 public:
  virtual ~RemoteSession() = default;

  // The running session's stream, made first if there is none. Waits at
  // most a few seconds; throws std::runtime_error with a readable reason
  // when no session can be had now (the caller tries again later).
  virtual CastStream stream() = 0;

  // A connection to the PipeWire daemon that serves the stream of
  // `generation`, as a descriptor that the caller owns; -1 for the session's
  // default PipeWire. Throws std::runtime_error when it cannot be had.
  virtual int pipewire_remote(std::uint64_t generation) = 0;

  // Someone new wants the picture: a session that the desktop refused may
  // be asked for again.
  virtual void taker_arrived() {}

  // True while the session of `generation` runs, as far as the bus has said.
  virtual bool current(std::uint64_t generation) = 0;

  // Ends the session of `generation` (if it still runs) because its stream
  // failed, so that the next stream() makes a new one.
  virtual void lost(std::uint64_t generation, const std::string& why) = 0;

  // Input, in stream pixels; each throws std::runtime_error when it cannot
  // reach the compositor.
  virtual void pointer_to(double x, double y) = 0;
  virtual void pointer_by(double dx, double dy) = 0;
  virtual void button(std::int32_t evdev_code, bool down) = 0;
  // Wheel notches: positive steps scroll down (vertical) or right (horizontal).
  virtual void axis_steps(bool horizontal, int steps) = 0;
  virtual void keysym(std::uint32_t keysym, bool down) = 0;
  // The monitor's size in stream pixels, for input; throws when no session
  // runs and none can be had without waiting for the desktop.
  virtual ScreenSize screen_size() = 0;

  // Where the pointer is on the monitor as last seen in the stream's cursor
  // data or placed by this session; false when unknown. `visible` (when
  // given) is false while the cursor data shows a blank pointer.
  bool pointer(Point& at, bool* visible = nullptr) const {
    std::lock_guard lock(pointer_mutex_);
    if (!pointer_) return false;
    at = *pointer_;
    if (visible != nullptr) *visible = pointer_visible_;
    return true;
  }
  void saw_pointer(int x, int y, bool visible) {
    std::lock_guard lock(pointer_mutex_);
    pointer_ = Point{x, y};
    pointer_visible_ = visible;
  }

 protected:
  // What an input call did to the pointer, until the stream shows it.
  void placed_pointer(int x, int y) {
    std::lock_guard lock(pointer_mutex_);
    pointer_ = Point{x, y};
  }
  void pointer_moved_by(double dx, double dy) {
    std::lock_guard lock(pointer_mutex_);
    if (!pointer_) return;
    pointer_->x += static_cast<int>(dx);
    pointer_->y += static_cast<int>(dy);
  }

 private:
  mutable std::mutex pointer_mutex_;
  std::optional<Point> pointer_;
  bool pointer_visible_ = true;
};

}  // namespace vt::platform::wayland
