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

// What a phase measured, window by window; a phase may be measured in
// several turns, whose windows add up.
struct PhaseResult {
  std::vector<double> slowest;   // fps of the slowest viewer of each window
  std::vector<double> middle;    // fps of the median viewer
  std::vector<double> fastest;   // fps of the fastest viewer
  std::vector<double> cpu_ms;    // producer CPU per delivered part (all viewers)
  std::vector<double> cores;     // producer CPU per second of wall time
  std::vector<double> x_ms;      // the X server's CPU per part of the slowest viewer
  std::vector<double> kib;       // mean part size
  std::vector<double> latencies_ms;  // of the first viewer
  std::size_t unreadable = 0;    // its decoded parts without a readable code
  double max_rss_mib = 0;
  double max_anon_mib = 0;       // RssAnon at its highest

  double slowest_fps() const { return median(slowest); }
  double fastest_fps() const { return median(fastest); }
  double cpu_ms_per_frame() const { return median(cpu_ms); }
  double mean_cores() const { return median(cores); }
  double x_ms_per_frame() const { return median(x_ms); }
  double mean_kib() const { return median(kib); }
  double latency(double p) const { return percentile(latencies_ms, p); }
};

// Lets `warmup_s` pass, then measures `windows` windows of `window_s` into
// `result`. `producer` is the process whose CPU is charged (the server, or ffmpeg).
void measure_phase(pid_t producer, pid_t x_server, const std::vector<std::unique_ptr<Viewer>>& viewers,
                   double warmup_s, int windows, double window_s, PhaseResult& result);

}  // namespace vt::bench
