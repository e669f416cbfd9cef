#pragma once

#include "platform/input.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vt::platform::wayland {

// What a running remote-desktop session of mutter casts: the primary
// monitor, as one PipeWire node.
struct CastStream {
  std::uint32_t node = 0;       // the PipeWire node id of the monitor's stream
  int width = 0, height = 0;    // the monitor in stream pixels
  std::uint64_t generation = 0; // grows with every new session
};

// One remote-desktop session of GNOME's compositor on the session bus
// (org.gnome.Mutter.RemoteDesktop with a screen-cast of the primary monitor,
// cursor as metadata), shared by the screen grabber and the input
// controllers: input goes to the stream that is captured.
//
// The session is made on first use and made again after it ended (the
// compositor went away, the user ended it, the bus closed), at most once per
// back-off step (0.5 s doubling to 5 s): each loss is logged once, with why,
// and so is the return.
//
// Thread-safety: every member may be called from any thread.
class MutterRemote {
 public:
  // Connects to the session bus; throws std::runtime_error when there is none.
  MutterRemote();
  MutterRemote(const MutterRemote&) = delete;
  MutterRemote& operator=(const MutterRemote&) = delete;
  ~MutterRemote();

  // True when the session bus has both of mutter's remote interfaces.
  static bool offered();

  // The running session's stream, made first if there is none (which waits
  // up to a few seconds for the compositor). Throws std::runtime_error with
  // a readable reason when no session can be had now.
  CastStream stream();

  // True while the session of `generation` runs, as far as the bus has said.
  bool current(std::uint64_t generation);

  // Ends the session of `generation` (if it still runs) because its stream
  // failed, so that the next stream() makes a new one.
  void lost(std::uint64_t generation, const std::string& why);

  // Input, in stream pixels; each throws std::runtime_error when it cannot
  // reach the compositor.
  void pointer_to(double x, double y);
  void pointer_by(double dx, double dy);
  void button(std::int32_t evdev_code, bool down);
  // Wheel notches: positive steps scroll down (vertical) or right (horizontal).
  void axis_steps(bool horizontal, int steps);
  void keysym(std::uint32_t keysym, bool down);

  // Where the pointer is on the monitor as last seen in the stream's cursor
  // data or placed by this session; false when unknown. `visible` (when
  // given) is false while the cursor data shows a blank pointer.
  bool pointer(Point& at, bool* visible = nullptr) const;
  void saw_pointer(int x, int y, bool visible);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The one instance of the process, made on first call.
std::shared_ptr<MutterRemote> shared_mutter_remote();

}  // namespace vt::platform::wayland
