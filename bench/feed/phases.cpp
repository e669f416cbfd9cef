#include "bench/feed/phases.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>

namespace vt::bench {
namespace {

std::atomic<bool> stop_requested{false};

void on_signal(int) { stop_requested = true; }

}  // namespace

bool interrupted() { return stop_requested.load(); }

void install_interrupt_handlers(unsigned time_limit_s) {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGALRM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  alarm(time_limit_s);
}

void nap(double seconds) {
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    if (interrupted()) throw std::runtime_error("interrupted (signal or time limit)");
    std::this_thread::sleep_for(std::min<Clock::duration>(end - Clock::now(), std::chrono::milliseconds(50)));
  }
}

double median(std::vector<double> values) { return percentile(std::move(values), 50); }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  // Nearest rank.
  const double rank = std::ceil(p / 100.0 * static_cast<double>(values.size()));
  const auto index = static_cast<std::size_t>(std::clamp(rank, 1.0, static_cast<double>(values.size()))) - 1;
  return values[index];
}

void measure_phase(pid_t producer, pid_t x_server, const std::vector<std::unique_ptr<Viewer>>& viewers,
                   double warmup_s, int windows, double window_s, PhaseResult& r) {
  auto check = [&] {
    for (const auto& v : viewers) {
      if (!v->error().empty()) throw std::runtime_error("viewer failed: " + v->error());
    }
  };
  nap(warmup_s);
  check();
  const std::size_t unreadable_before = viewers.front()->unreadable();
  for (int w = 0; w < windows; ++w) {
    const auto t0 = Clock::now();
    const double cpu0 = process_cpu_seconds(producer);
    const double x0 = process_cpu_seconds(x_server);
    while (seconds_since(t0) < window_s) {
      nap(std::min(0.2, window_s - seconds_since(t0) + 1e-3));
      r.max_rss_mib = std::max(r.max_rss_mib, resident_mib(producer));
      r.max_anon_mib = std::max(r.max_anon_mib, anonymous_resident_mib(producer));
    }
    const auto t1 = Clock::now();
    const double cpu = process_cpu_seconds(producer) - cpu0;
    const double x = process_cpu_seconds(x_server) - x0;
    check();
    std::vector<double> fps;
    double parts = 0;
    double bytes_kib = 0;
    double slowest_parts = 1e300;
    for (const auto& v : viewers) {
      const WindowStats s = v->window(t0, t1);
      fps.push_back(s.fps);
      parts += static_cast<double>(s.parts);
      bytes_kib += s.mean_kib * static_cast<double>(s.parts);
      slowest_parts = std::min(slowest_parts, static_cast<double>(s.parts));
    }
    const double wall = std::chrono::duration<double>(t1 - t0).count();
    r.slowest.push_back(*std::min_element(fps.begin(), fps.end()));
    r.middle.push_back(median(fps));
    r.fastest.push_back(*std::max_element(fps.begin(), fps.end()));
    r.cores.push_back(cpu / wall);
    if (parts > 0) {
      r.cpu_ms.push_back(1000 * cpu / parts);
      r.kib.push_back(bytes_kib / parts);
    }
    if (slowest_parts > 0) r.x_ms.push_back(1000 * x / slowest_parts);
    const auto lat = viewers.front()->latencies_ms(t0, t1);
    r.latencies_ms.insert(r.latencies_ms.end(), lat.begin(), lat.end());
  }
  r.unreadable += viewers.front()->unreadable() - unreadable_before;
}

}  // namespace vt::bench
