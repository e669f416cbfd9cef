#pragma once

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <memory>

namespace vt::platform {

enum class GrabStatus { ok, timeout, error };

// Identifies a frame: `seq` grows with every frame published, `content` only
// when the picture differs from the frame before, so that a caller can tell
// a republished unchanged screen from a new one.
struct FrameStamp {
  std::uint64_t seq = 0;
  std::uint64_t content = 0;
};

// The one desktop-capture object of the server. Frames are BGR, 8 bits per
// channel, of the primary monitor's physical size.
//
// Thread-safety: every member may be called from any thread.
class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;

  // Begins continuous capture at up to `target_fps`. Reference-counted: each
  // successful start must be matched by one stop(); capture runs while the
  // count is above zero, and a start while running does not disturb it.
  // Returns false (and counts nothing) when capture cannot begin.
  virtual bool start(int target_fps) = 0;
  virtual void stop() = 0;

  // Waits at most about 100 ms for a frame whose sequence number is above
  // `newer_than` and copies it into `out` (the caller owns the copy and may
  // draw on it). `stamp` receives that frame's numbers. Gives timeout when no
  // such frame came, which is also the answer while capture is idle.
  virtual GrabStatus latest_frame(std::uint64_t newer_than, cv::Mat& out, FrameStamp& stamp) = 0;
};

// Connects to the desktop named by the environment (DISPLAY on X11).
// Throws std::runtime_error with a readable text when that is impossible.
std::unique_ptr<ScreenGrabber> make_screen_grabber();

}  // namespace vt::platform
