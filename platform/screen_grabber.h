#pragma once

#include "platform/frame.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vt::platform {

// The one desktop-capture object of the server: pictures of the primary
// monitor, in its physical size, as shared immutable frames.
//
// Thread-safety: every member may be called from any thread, and none blocks
// for long: start and stop only count takers and wake or park the capture
// thread, which opens and closes its display session itself.
class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;

  // Asks for continuous capture at up to `target_fps` (1 to 1000).
  // Reference-counted: each successful start must be matched by one stop();
  // capture runs while the count is above zero, and a start while running
  // does not disturb it. False (and nothing counted) only for a rate out of
  // range; a desktop that cannot be reached right now is retried while there
  // are takers, and latest_frame gives nullptr meanwhile.
  virtual bool start(int target_fps) = 0;
  virtual void stop() = 0;

  // Waits at most about 100 ms for a frame whose `seq` is above `newer_than`
  // and gives it: the newest one, never a queue of older ones. nullptr when
  // no such frame came, which is also the answer while capture is idle or
  // the desktop is unreachable. A frame never outlives the run it was
  // captured in: after the last stop, the next start's takers get fresh ones.
  // The frame may show the grabber's own capture memory, of which there is
  // little: a taker keeps a frame only while it needs it, since with every
  // capture buffer held the grabber skips captures until one is let go.
  virtual FramePtr latest_frame(std::uint64_t newer_than) = 0;
};

// The grabber of the desktop named by the environment: GNOME's remote
// desktop on a GNOME Wayland session, DISPLAY's X server otherwise.
// Throws std::runtime_error with a readable text when that desktop cannot be
// reached at all, so that start-up fails rather than the first viewer.
std::unique_ptr<ScreenGrabber> make_screen_grabber();

// What make_screen_grabber() captures, chosen once from the session, for
// the start-up line: "GNOME (PipeWire)" on a GNOME Wayland desktop, "X11".
std::string screen_capture_backend();

// Whether the person at the PC has to allow the remote control (a desktop
// portal asks in a dialog there), and where that stands: not asked yet (no
// viewer came), waiting for an answer, allowed, or refused (asked again for
// the next viewer). Any thread; never blocks.
enum class DesktopConsent { not_needed, not_asked, waiting, allowed, refused };
DesktopConsent desktop_consent();

}  // namespace vt::platform
