// Measures /video_feed of the real server on a private 1920x1080 X screen
// that shows a desktop picture with a small part changing at every paint:
// frame rate to 1 and 4 viewers, CPU per delivered frame, memory, idle cost
// and change-to-client latency, against the building blocks alone and
// against ffmpeg's x11grab + mpjpeg. Runs in a network namespace of its own
// (root), so port 8000 is private; ends every process it started.

#include "bench/feed/blocks.h"
#include "bench/feed/painter.h"
#include "bench/feed/phases.h"
#include "bench/feed/processes.h"
#include "bench/feed/viewer.h"
#include "tests/support/net_client.h"
#include "tests/support/netns.h"

#include <signal.h>
#include <stdlib.h>

#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

// Xlib last: its macros (Status, None) break OpenCV's headers.
#include <X11/Xlib.h>

namespace vt::bench {
namespace {

constexpr int screen_width = 1920;
constexpr int screen_height = 1080;
constexpr double scale = 0.8;
constexpr int quality = 60;
constexpr std::uint16_t port = 8000;

struct Options {
  std::string picture = VT_BENCH_SOURCE_ROOT "/../shared/bench/desktop-1920x1080.png";
  std::string server = VT_BENCH_BINARY_DIR "/velmora-tandrix";
  double window_s = 3;
  int windows = 3;
  int paint_hz = 125;
  std::map<std::string, std::string> server_env;
  std::string compare;  // a second server build: only the busy phases, both builds in turns
};

void usage() {
  std::cerr << "usage: bench_feed [--picture PNG] [--server EXE] [--window SECONDS] [--windows N] [--paint-hz HZ]\n"
               "                  [--server-env NAME=VALUE]... [--compare EXE2]\n"
               "  PNG     1920x1080 desktop picture (default: ../shared/bench/desktop-1920x1080.png of the repo)\n"
               "  EXE     the server executable (default: velmora-tandrix of this build tree)\n"
               "  --server-env adds a variable to the server's environment (experiments)\n"
               "  --compare    runs only the busy 1- and 4-viewer phases, EXE and EXE2 in turns, twice\n"
               "  needs root (private network namespace), Xvfb and ffmpeg.\n";
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    if (a == "--picture") o.picture = value();
    else if (a == "--server") o.server = value();
    else if (a == "--window") o.window_s = std::stod(value());
    else if (a == "--windows") o.windows = std::stoi(value());
    else if (a == "--paint-hz") o.paint_hz = std::stoi(value());
    else if (a == "--compare") o.compare = value();
    else if (a == "--server-env") {
      const std::string kv = value();
      const auto eq = kv.find('=');
      if (eq == std::string::npos || eq == 0) throw std::invalid_argument("--server-env needs NAME=VALUE");
      o.server_env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    else if (a == "-h" || a == "--help") { usage(); std::exit(0); }
    else throw std::invalid_argument("unknown argument " + a);
  }
  o.picture = std::filesystem::weakly_canonical(o.picture).string();
  return o;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::unique_ptr<Process> start_ffmpeg(const std::string& display, int q, const std::string& log) {
  Process::Options o;
  o.args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "x11grab", "-framerate", "60",
            "-video_size", std::to_string(screen_width) + "x" + std::to_string(screen_height), "-i", display,
            "-vf", "scale=1536:864", "-q:v", std::to_string(q), "-f", "mpjpeg", "-"};
  o.pipe_stdout = true;
  o.log_path = log;
  return std::make_unique<Process>(o);
}

// The -q:v whose mean JPEG size is nearest `target_kib` on this desktop
// (sizes fall as q rises). Each probe is a short ffmpeg run.
int calibrate_ffmpeg(const std::string& display, double target_kib, const std::string& log, std::string& trace) {
  int lo = 2;
  int hi = 31;
  int best = 2;
  double best_gap = 1e300;
  for (int probe = 0; probe < 5 && lo <= hi; ++probe) {
    const int q = (lo + hi) / 2;
    auto ff = start_ffmpeg(display, q, log);
    double kib = 0;
    {
      Viewer v(pipe_stream(ff->take_stdout()), nullptr, screen_width);
      nap(0.8);
      const auto from = Clock::now();
      nap(0.5);
      kib = v.window(from, Clock::now()).mean_kib;
    }
    ff->stop(SIGTERM, std::chrono::milliseconds(2000));
    if (kib <= 0) throw std::runtime_error("ffmpeg gave no frames: " + read_text(log));
    char text[48];
    std::snprintf(text, sizeof text, "%sq%d=%.0f", trace.empty() ? "" : " ", q, kib);
    trace += text;
    if (std::abs(kib - target_kib) < best_gap) {
      best_gap = std::abs(kib - target_kib);
      best = q;
    }
    if (kib > target_kib) lo = q + 1;
    else hi = q - 1;
  }
  return best;
}

std::vector<std::unique_ptr<Viewer>> open_viewers(int count, const Painter* painter) {
  std::vector<std::unique_ptr<Viewer>> viewers;
  for (int i = 0; i < count; ++i) {
    viewers.push_back(std::make_unique<Viewer>(open_feed(port), i == 0 ? painter : nullptr, screen_width));
  }
  return viewers;
}

BlockCosts median_blocks(const std::vector<BlockCosts>& runs) {
  auto pick = [&](double BlockCosts::*field) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.*field);
    return median(v);
  };
  BlockCosts m;
  m.capture_ms = pick(&BlockCosts::capture_ms);
  m.resize_ms = pick(&BlockCosts::resize_ms);
  m.encode_ms = pick(&BlockCosts::encode_ms);
  m.in_stages_ms = pick(&BlockCosts::in_stages_ms);
  m.total_ms = pick(&BlockCosts::total_ms);
  m.x_server_ms = pick(&BlockCosts::x_server_ms);
  m.jpeg_kib = pick(&BlockCosts::jpeg_kib);
  return m;
}

const char* verdict(bool met) { return met ? "met" : "NOT MET"; }

std::unique_ptr<Process> start_server(const std::string& exe, const Options& o, const std::string& display,
                                      const std::string& log) {
  Process::Options so;
  so.args = {exe, "--run-server"};
  so.env = o.server_env;
  so.env["DISPLAY"] = display;
  so.log_path = log;
  auto server = std::make_unique<Process>(so);
  if (!test::wait_for_port(port, std::chrono::seconds(20))) {
    throw std::runtime_error("the server did not open port 8000:\n" + read_text(log));
  }
  return server;
}

// Two server builds on the same desktop, in turns: A B A B.
int run_compare(const Options& o, const std::string& display, pid_t xpid, Painter& painter, const std::string& dir) {
  struct Row {
    std::string exe;
    PhaseResult one;
    PhaseResult four;
  };
  std::vector<Row> rows;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& exe : {o.server, o.compare}) {
      std::cerr << "bench_feed: " << exe << ", round " << round + 1 << "\n";
      auto server = start_server(exe, o, display, dir + "/server.log");
      Row r{exe, {}, {}};
      {
        auto viewers = open_viewers(1, &painter);
        r.one = measure_phase(server->pid(), xpid, viewers, 2, o.windows, o.window_s);
      }
      {
        auto viewers = open_viewers(4, &painter);
        r.four = measure_phase(server->pid(), xpid, viewers, 2, o.windows, o.window_s);
      }
      server->stop(SIGINT, std::chrono::milliseconds(3000));
      rows.push_back(std::move(r));
    }
  }
  std::printf("\nA = %s\nB = %s\n%s\n\n", o.server.c_str(), o.compare.c_str(), machine_summary().c_str());
  std::printf("%-8s %8s %10s %6s %8s %8s | %8s %10s %6s %8s %8s\n", "", "1: fps", "CPU/frame", "cores", "p50", "RSS",
              "4: fps", "CPU/frame", "cores", "p50", "RSS");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    std::printf("%-8s %8.1f %7.2f ms %6.2f %5.1f ms %4.0f MiB | %8.1f %7.2f ms %6.2f %5.1f ms %4.0f MiB\n",
                (std::string(i % 2 == 0 ? "A" : "B") + " #" + std::to_string(i / 2 + 1)).c_str(), r.one.slowest_fps,
                r.one.cpu_ms_per_frame, r.one.cores, percentile(r.one.latencies_ms, 50), r.one.max_rss_mib,
                r.four.slowest_fps, r.four.cpu_ms_per_frame, r.four.cores, percentile(r.four.latencies_ms, 50),
                r.four.max_rss_mib);
  }
  std::filesystem::remove_all(dir);
  return 0;
}

int run(const Options& o) {
  XInitThreads();
  install_interrupt_handlers(240);
  if (!test::enter_private_network()) {
    throw std::runtime_error("cannot enter a private network namespace (run as root)");
  }
  const cv::Mat picture = cv::imread(o.picture, cv::IMREAD_COLOR);
  if (picture.empty()) throw std::runtime_error("cannot read the desktop picture " + o.picture);
  if (picture.cols != screen_width || picture.rows != screen_height) {
    throw std::runtime_error("the desktop picture must be 1920x1080: " + o.picture);
  }
  char dir_template[] = "/tmp/bench-feed-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp");
  const std::string dir = dir_template;
  const auto run_start = Clock::now();
  const MachineCpu machine_before = machine_cpu();
  const double ours_before = own_and_reaped_children_cpu_seconds();
  const std::string load_before = machine_summary();

  XServer x(screen_width, screen_height, 24);
  const pid_t xpid = x.process->pid();
  auto painter = std::make_unique<Painter>(x.display, picture);
  const auto paint_period = std::chrono::microseconds(1'000'000 / std::max(1, o.paint_hz));
  painter->set_mode(Painter::Mode::steady, paint_period);

  if (!o.compare.empty()) return run_compare(o, x.display, xpid, *painter, dir);
  auto server_process = start_server(o.server, o, x.display, dir + "/server.log");
  Process& server = *server_process;
  const pid_t spid = server.pid();
  const double server_idle_rss = resident_mib(spid);

  std::cerr << "bench_feed: display " << x.display << ", server pid " << spid << ", " << machine_summary() << "\n";
  auto painter_cpu = [&] { return painter->thread_cpu_seconds(); };
  std::vector<BlockCosts> block_runs;
  std::cerr << "bench_feed: building blocks\n";
  for (int i = 0; i < 2; ++i) block_runs.push_back(measure_blocks(x.display, xpid, scale, quality, 90, 0, painter_cpu));
  std::vector<BlockCosts> single_runs;
  single_runs.push_back(measure_blocks(x.display, xpid, scale, quality, 90, 1, painter_cpu));

  std::cerr << "bench_feed: server, 1 viewer\n";
  PhaseResult one;
  {
    auto viewers = open_viewers(1, painter.get());
    one = measure_phase(spid, xpid, viewers, 2, o.windows, o.window_s);
  }
  std::cerr << "bench_feed: server, 4 viewers\n";
  PhaseResult four;
  {
    auto viewers = open_viewers(4, painter.get());
    four = measure_phase(spid, xpid, viewers, 2, o.windows, o.window_s);
  }
  const double rss_after_four = resident_mib(spid);

  std::cerr << "bench_feed: ffmpeg, choosing -q:v for " << static_cast<int>(one.mean_kib) << " KiB\n";
  std::string probes;
  const std::string ffmpeg_log = dir + "/ffmpeg.log";
  nap(1.0);  // the server's feeds end and its grabber stops
  const int ffmpeg_q = calibrate_ffmpeg(x.display, one.mean_kib, ffmpeg_log, probes);
  std::cerr << "bench_feed: ffmpeg -q:v " << ffmpeg_q << "\n";
  PhaseResult peer;
  {
    auto ff = start_ffmpeg(x.display, ffmpeg_q, ffmpeg_log);
    std::vector<std::unique_ptr<Viewer>> viewers;
    viewers.push_back(std::make_unique<Viewer>(pipe_stream(ff->take_stdout()), painter.get(), screen_width));
    peer = measure_phase(ff->pid(), xpid, viewers, 2, o.windows, o.window_s);
    viewers.clear();
    ff->stop(SIGTERM, std::chrono::milliseconds(2000));
  }

  std::cerr << "bench_feed: building blocks again\n";
  for (int i = 0; i < 2; ++i) block_runs.push_back(measure_blocks(x.display, xpid, scale, quality, 90, 0, painter_cpu));
  single_runs.push_back(measure_blocks(x.display, xpid, scale, quality, 90, 1, painter_cpu));
  const BlockCosts blocks = median_blocks(block_runs);
  const BlockCosts single = median_blocks(single_runs);

  std::cerr << "bench_feed: idle desktop\n";
  painter->set_mode(Painter::Mode::still);
  PhaseResult idle_one;
  PhaseResult idle_four;
  {
    auto viewers = open_viewers(1, nullptr);
    idle_one = measure_phase(spid, xpid, viewers, 2.5, 1, 8);
  }
  {
    auto viewers = open_viewers(4, nullptr);
    idle_four = measure_phase(spid, xpid, viewers, 2.5, 1, 8);
  }

  std::cerr << "bench_feed: single changes on the idle desktop\n";
  PhaseResult sparse;
  {
    painter->set_mode(Painter::Mode::sparse);
    auto viewers = open_viewers(1, painter.get());
    sparse = measure_phase(spid, xpid, viewers, 1, 1, 12);
    painter->set_mode(Painter::Mode::still);
  }

  const double peak_rss = peak_resident_mib(spid);
  const auto stop_start = Clock::now();
  const int server_exit = server.stop(SIGINT, std::chrono::milliseconds(3000));
  const double stop_s = seconds_since(stop_start);
  painter.reset();
  const double run_s = seconds_since(run_start);
  // What the rest of the machine did meanwhile: the noise behind these figures.
  const MachineCpu machine_after = machine_cpu();
  const double ours = own_and_reaped_children_cpu_seconds() - ours_before + process_cpu_seconds(xpid);
  const double others_cores = std::max(0.0, (machine_after.busy_s - machine_before.busy_s - ours) / run_s);
  const double steal_cores = (machine_after.steal_s - machine_before.steal_s) / run_s;

  // The table.
  const double floor = blocks.total_ms;
  const double idle_one_pct = 100 * idle_one.cores;
  const double idle_four_pct = 100 * idle_four.cores / 4;
  auto lat = [](const PhaseResult& r, double p) { return percentile(r.latencies_ms, p); };
  std::printf("\nvideo feed benchmark: %dx%d Xvfb, desktop picture %s,\n", screen_width, screen_height,
              std::filesystem::path(o.picture).filename().c_str());
  for (const auto& [k, v] : o.server_env) std::printf("server environment: %s=%s\n", k.c_str(), v.c_str());
  std::printf("patch repainted at %d Hz; scale %.1f, quality %d; medians of %d windows of %.0f s\n", o.paint_hz,
              scale, quality, o.windows, o.window_s);
  std::printf("machine: %s at the start; other programs kept %.1f cores busy on average, %.2f cores stolen\n\n",
              load_before.c_str(), others_cores, steal_cores);
  std::printf("%-30s %9s %11s %7s %8s %9s %9s\n", "", "fps", "CPU/frame", "cores", "JPEG", "Xvfb/frm", "RSS");
  std::printf("%-30s %9s %8.2f ms %7s %4.0f KiB %6.2f ms %9s\n", "blocks alone (floor)", "-", floor, "-",
              blocks.jpeg_kib, blocks.x_server_ms, "-");
  std::printf("%-30s   capture %.2f + resize %.2f + encode %.2f = %.2f ms inside the calls\n", "", blocks.capture_ms,
              blocks.resize_ms, blocks.encode_ms, blocks.in_stages_ms);
  std::printf("%-30s %9s %8.2f ms %7s %4.0f KiB %6.2f ms %9s\n", "blocks, OpenCV on 1 thread", "-",
              single.total_ms, "-", single.jpeg_kib, single.x_server_ms, "-");
  std::printf("%-30s   capture %.2f + resize %.2f + encode %.2f = %.2f ms inside the calls\n", "", single.capture_ms,
              single.resize_ms, single.encode_ms, single.in_stages_ms);
  std::printf("%-30s %9.1f %8.2f ms %7.2f %4.0f KiB %6.2f ms %5.1f MiB\n", "server, 1 viewer", one.slowest_fps,
              one.cpu_ms_per_frame, one.cores, one.mean_kib, one.x_ms_per_frame, one.max_rss_mib);
  std::printf("%-30s %9.1f %8.2f ms %7.2f %4.0f KiB %6.2f ms %5.1f MiB\n", "server, 4 viewers (slowest)",
              four.slowest_fps, four.cpu_ms_per_frame, four.cores, four.mean_kib, four.x_ms_per_frame,
              four.max_rss_mib);
  char ffname[48];
  std::snprintf(ffname, sizeof ffname, "ffmpeg x11grab, -q:v %d", ffmpeg_q);
  std::printf("%-30s %9.1f %8.2f ms %7.2f %4.0f KiB %6.2f ms %5.1f MiB\n", ffname, peer.slowest_fps,
              peer.cpu_ms_per_frame, peer.cores, peer.mean_kib, peer.x_ms_per_frame, peer.max_rss_mib);
  std::printf("%-30s %9.2f %11s %6.2f%% %8s %9s %5.1f MiB\n", "idle, 1 viewer", idle_one.slowest_fps, "-",
              idle_one_pct, "", "", idle_one.max_rss_mib);
  std::printf("%-30s %9.2f %11s %6.2f%% %8s %9s %5.1f MiB\n", "idle, 4 viewers (per viewer)", idle_four.slowest_fps,
              "-", idle_four_pct, "", "", idle_four.max_rss_mib);
  std::printf("\n%-30s %8s %8s %8s %6s\n", "change -> client latency", "p50", "p99", "max", "n");
  auto lat_row = [&](const char* name, const PhaseResult& r) {
    std::printf("%-30s %5.1f ms %5.1f ms %5.1f ms %6zu\n", name, lat(r, 50), lat(r, 99), lat(r, 100),
                r.latencies_ms.size());
  };
  lat_row("server, busy, 1 viewer", one);
  lat_row("server, busy, 4 viewers", four);
  lat_row("server, single changes", sparse);
  lat_row("ffmpeg x11grab, busy", peer);

  std::printf("\nserver RSS: %.1f MiB before any viewer, %.1f MiB after the 4 viewers, peak %.1f MiB; "
              "SIGINT exit %d after %.2f s\n",
              server_idle_rss, rss_after_four, peak_rss, server_exit, stop_s);
  std::printf("ffmpeg -q:v probes (mean KiB): %s; fps range of the slowest viewer: 1 viewer %.1f-%.1f, "
              "4 viewers %.1f-%.1f\n",
              probes.c_str(), one.fps_low, one.fps_high, four.fps_low, four.fps_high);

  std::printf("\n%-44s %18s %8s\n", "target", "measured", "");
  auto row = [](const char* name, const std::string& measured, bool met) {
    std::printf("%-44s %18s %8s\n", name, measured.c_str(), verdict(met));
  };
  auto fmt = [](const char* f, double v) {
    char text[48];
    std::snprintf(text, sizeof text, f, v);
    return std::string(text);
  };
  row("every viewer >= 55 fps, 1 viewer", fmt("%.1f fps", one.slowest_fps), one.slowest_fps >= 55);
  row("every viewer >= 55 fps, 4 viewers", fmt("%.1f fps", four.slowest_fps), four.slowest_fps >= 55);
  row("CPU/frame <= 1.25x blocks, 1 viewer", fmt("%.2fx", one.cpu_ms_per_frame / floor),
      one.cpu_ms_per_frame <= 1.25 * floor);
  row("CPU/frame <= 1.25x blocks, 4 viewers", fmt("%.2fx", four.cpu_ms_per_frame / floor),
      four.cpu_ms_per_frame <= 1.25 * floor);
  row("CPU/frame <= 0.6x ffmpeg, 1 viewer", fmt("%.2fx", one.cpu_ms_per_frame / peer.cpu_ms_per_frame),
      one.cpu_ms_per_frame <= 0.6 * peer.cpu_ms_per_frame);
  row("idle <= 1 fps (1 and 4 viewers)", fmt("%.2f fps", std::max(idle_one.slowest_fps, idle_four.median_fps)),
      std::max(idle_one.slowest_fps, idle_four.median_fps) <= 1.0);
  row("idle < 2% of a core per viewer", fmt("%.2f%%", std::max(idle_one_pct, idle_four_pct)),
      std::max(idle_one_pct, idle_four_pct) < 2);
  row("change-to-client latency p50 < 30 ms", fmt("%.1f ms", std::max(lat(one, 50), lat(sparse, 50))),
      std::max(lat(one, 50), lat(sparse, 50)) < 30);
  row("RSS < 80 MiB with 4 viewers", fmt("%.1f MiB", four.max_rss_mib), four.max_rss_mib < 80);
  std::printf("\nrun took %.0f s\n", run_s);
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace vt::bench

int main(int argc, char** argv) {
  try {
    return vt::bench::run(vt::bench::parse(argc, argv));
  } catch (const std::invalid_argument& e) {
    std::cerr << "bench_feed: " << e.what() << "\n";
    vt::bench::usage();
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "bench_feed: " << e.what() << "\n";
    return 1;
  }
}
