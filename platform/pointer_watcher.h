#pragma once

#include <functional>
#include <memory>
#include <string>

namespace vt::platform {

// Where the desktop's pointer is and how it looks, for a client that draws
// its own pointer over the picture.
struct PointerState {
  double x = 0.0;  // fractions of the primary monitor, 0 (left, top) .. 1;
  double y = 0.0;  // outside that range when the pointer is on another monitor
  bool visible = true;  // false off the primary monitor, or with a blank pointer
  std::string shape = "arrow";  // "arrow", "text", "hand", "wait", "progress", "crosshair",
                                // "move", "not-allowed", "help", "ns-resize", "ew-resize",
                                // "nwse-resize", "nesw-resize", "grab"; "arrow" when unknown
  bool operator==(const PointerState&) const = default;
};

// Follows the pointer on a thread and a display connection of its own while
// someone listens. Thread-safety: every member may be called from any thread.
class PointerWatcher {
 public:
  using Listener = std::function<void(const PointerState&)>;
  virtual ~PointerWatcher() = default;

  // Starts calling `listener` (on the watcher's thread, never inside this
  // call) with the state once soon after the start and then on every change,
  // at most `max_per_second` times a second (1 to 1000), until stop(). A
  // second start replaces the listener. While the desktop cannot be reached
  // nothing is called; it is tried again about once a second.
  virtual void start(Listener listener, int max_per_second) = 0;
  // Returns once the listener is no longer running and will not be called
  // again; the thread then parks and holds no display connection.
  virtual void stop() = 0;
};

// The watcher of the desktop named by the environment (DISPLAY on X11).
// Opens nothing until started.
std::unique_ptr<PointerWatcher> make_pointer_watcher();

}  // namespace vt::platform
