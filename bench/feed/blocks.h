#pragma once

#include <string>

namespace vt::bench {

// CPU time of the building blocks of one feed frame as a feed used to make
// it on its own: capture (XShmGetImage of the whole screen and BGRA to BGR),
// resize (INTER_LINEAR by `scale`), encode (imencode JPEG at `quality`).
// Measured on one thread with OpenCV on one thread, as the server runs its
// feeds, and charged by that thread's own CPU time: milliseconds per frame.
struct BlockCosts {
  double capture_ms = 0;
  double resize_ms = 0;
  double encode_ms = 0;
  double total_ms = 0;      // all CPU of the measuring thread over the run
  double in_stages_ms = 0;  // capture + resize + encode as timed around each call
  double x_server_ms = 0;  // the X server's share of the capture
  double jpeg_kib = 0;
};

// Runs `frames` frames paced at 60 per second on the calling thread.
BlockCosts measure_blocks(const std::string& display, int x_server_pid, double scale, int quality, int frames);

}  // namespace vt::bench
