#pragma once

#include <functional>
#include <string>

namespace vt::bench {

// CPU time of the building blocks of one feed frame, done by this process
// alone: capture (XShmGetImage of the whole screen and BGRA to BGR), resize
// (INTER_LINEAR by `scale`), encode (JPEG at `quality`). Milliseconds of CPU
// per frame, summed over every thread of this process that worked on it.
struct BlockCosts {
  double capture_ms = 0;
  double resize_ms = 0;
  double encode_ms = 0;
  double total_ms = 0;      // all CPU of this process over the run, painter taken out
  double in_stages_ms = 0;  // capture + resize + encode as timed around each call
  double x_server_ms = 0;  // the X server's share of the capture
  double jpeg_kib = 0;
};

// Runs `frames` frames paced at 60 per second. `other_cpu_seconds` gives the
// CPU time of this process's threads that are not part of the measurement
// (the painter), taken out. The total also holds what OpenCV's worker
// threads spend after a call returns (their wait before sleeping).
// `opencv_threads` above 0 runs OpenCV's calls on that many threads for this
// measurement only; 0 keeps OpenCV's default, as the server has it.
BlockCosts measure_blocks(const std::string& display, int x_server_pid, double scale, int quality, int frames,
                          int opencv_threads, const std::function<double()>& other_cpu_seconds);

}  // namespace vt::bench
