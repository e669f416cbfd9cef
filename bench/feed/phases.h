#pragma once

#include "bench/feed/viewer.h"

#include <memory>
#include <sys/types.h>
#include <vector>

namespace vt::bench {

// True once SIGINT, SIGTERM or the run's own time limit asked the benchmark to end.
bool interrupted();
void install_interrupt_handlers(unsigned time_limit_s);
// Sleeps, but throws when interrupted.
void nap(double seconds);

double median(std::vector<double> values);
double percentile(std::vector<double> values, double p);

// What one phase measured: medians over its windows.
struct PhaseResult {
  double slowest_fps = 0;    // the slowest viewer of each window
  double median_fps = 0;     // the median viewer of each window
  double fps_low = 0;        // range of the slowest viewer over the windows
  double fps_high = 0;
  double cpu_ms_per_frame = 0;  // producer CPU per delivered part (all viewers)
  double cores = 0;          // producer CPU per second of wall time
  double x_ms_per_frame = 0; // the X server's CPU per part of the slowest viewer
  double max_rss_mib = 0;
  double mean_kib = 0;
  std::vector<double> latencies_ms;  // of the first viewer, all windows
};

// Lets `warmup_s` pass, then measures `windows` windows of `window_s`.
// `producer` is the process whose CPU is charged (the server, or ffmpeg).
PhaseResult measure_phase(pid_t producer, pid_t x_server, const std::vector<std::unique_ptr<Viewer>>& viewers,
                          double warmup_s, int windows, double window_s);

}  // namespace vt::bench
