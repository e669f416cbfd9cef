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
#include "bench/feed/report.h"
#include "bench/feed/viewer.h"
#include "tests/support/net_client.h"
#include "tests/support/netns.h"
#include "tests/support/xvfb.h"

#include <sched.h>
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
#include <vector>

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
  std::string picture;  // empty: the first of default_pictures() that exists
  std::string server = VT_BENCH_BINARY_DIR "/velmora-tandrix";
  double window_s = 4;
  int windows = 3;
  int paint_hz = 125;
  std::map<std::string, std::string> server_env;
  std::string compare;  // a second server build: only the busy phases, both builds in turns
  bool quick = false;   // the server's busy phases once, for a quick look while changing it
  bool picture_given = false;
};

// Where the shared desktop pictures lie beside a clone of the repo, or beside
// the folder of its worktrees.
std::vector<std::string> default_pictures() {
  return {VT_BENCH_SOURCE_ROOT "/../shared/bench/desktop-1920x1080.png",
          VT_BENCH_SOURCE_ROOT "/../../shared/bench/desktop-1920x1080.png"};
}

void usage() {
  std::cerr << "usage: bench_feed [--picture PNG] [--server EXE] [--window SECONDS] [--windows N] [--paint-hz HZ]\n"
               "                  [--server-env NAME=VALUE]... [--compare EXE2] [--quick]\n"
               "  PNG     1920x1080 desktop picture (default: shared/bench/desktop-1920x1080.png beside the repo\n"
               "          or beside its worktrees' folder)\n"
               "  EXE     the server executable (default: velmora-tandrix of this build tree)\n"
               "  --server-env adds a variable to the server's environment (experiments)\n"
               "  --compare    runs only the busy 1- and 4-viewer phases (and 4 viewers on one CPU), EXE and EXE2\n"
               "               in turns, twice\n"
               "  --quick      runs only the server's phases (busy: 1, 4, 8 viewers, 4 on one CPU; idle: 1, 4) once:\n"
               "               a quick look, not the figures of record\n"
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
    if (a == "--picture") {
      o.picture = value();
      o.picture_given = true;
    }
    else if (a == "--server") o.server = value();
    else if (a == "--window") o.window_s = std::stod(value());
    else if (a == "--windows") o.windows = std::stoi(value());
    else if (a == "--paint-hz") o.paint_hz = std::stoi(value());
    else if (a == "--compare") o.compare = value();
    else if (a == "--quick") o.quick = true;
    else if (a == "--server-env") {
      const std::string kv = value();
      const auto eq = kv.find('=');
      if (eq == std::string::npos || eq == 0) throw std::invalid_argument("--server-env needs NAME=VALUE");
      o.server_env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    else if (a == "-h" || a == "--help") { usage(); std::exit(0); }
    else throw std::invalid_argument("unknown argument " + a);
  }
  if (!o.picture_given) {
    std::string tried;
    for (const auto& candidate : default_pictures()) {
      if (std::filesystem::is_regular_file(candidate)) {
        o.picture = candidate;
        break;
      }
      tried += "\n  " + candidate;
    }
    if (o.picture.empty()) {
      throw std::invalid_argument("no desktop picture found at" + tried + "\npass a 1920x1080 PNG with --picture PATH");
    }
  } else if (!std::filesystem::is_regular_file(o.picture)) {
    throw std::invalid_argument("the desktop picture " + o.picture + " is not there; pass a 1920x1080 PNG with --picture PATH");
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

// `one_thread`: the scaler and the encoder on one thread each, so that its
// figure does not swing with how many CPUs the machine has free.
std::unique_ptr<Process> start_ffmpeg(const std::string& display, int q, const std::string& log,
                                      bool one_thread = true) {
  Process::Options o;
  o.args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"};
  if (one_thread) o.args.insert(o.args.end(), {"-filter_threads", "1"});
  o.args.insert(o.args.end(), {"-f", "x11grab", "-framerate", "60", "-video_size",
                               std::to_string(screen_width) + "x" + std::to_string(screen_height), "-i", display,
                               "-vf", "scale=1536:864", "-q:v", std::to_string(q)});
  if (one_thread) o.args.insert(o.args.end(), {"-threads", "1"});
  o.args.insert(o.args.end(), {"-f", "mpjpeg", "-"});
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
      // A cold start (ffmpeg's libraries not yet in the page cache) can take
      // seconds before the first frame: measure from it, not from the start.
      const auto give_up = Clock::now() + std::chrono::seconds(10);
      while (v.parts() == 0 && Clock::now() < give_up && v.error().empty()) nap(0.05);
      nap(0.3);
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

// A viewer that takes one part a second, on a busy desktop.
std::vector<std::unique_ptr<Viewer>> open_slow_viewer(const Painter* painter) {
  std::vector<std::unique_ptr<Viewer>> viewers;
  viewers.push_back(std::make_unique<Viewer>(open_feed(port), painter, screen_width, std::chrono::milliseconds(1000)));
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

// Every thread of `pid` onto the CPUs of `mask` (new threads inherit it).
void pin_process(pid_t pid, const cpu_set_t& mask) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    sched_setaffinity(tid, sizeof mask, &mask);
  }
}

// The last CPU that `pid` (0: this process) may run on, alone in a mask, for
// the phase that holds the server to one CPU; `cpu` receives its number.
cpu_set_t last_cpu_of(pid_t pid, int& cpu) {
  cpu_set_t all;
  CPU_ZERO(&all);
  sched_getaffinity(pid, sizeof all, &all);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      cpu = c;
      break;
    }
  }
  return one;
}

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
  std::vector<PhaseResult> one(2), four(2), slow(2), pinned(2);
  int cpu = 0;
  const cpu_set_t one_cpu = last_cpu_of(0, cpu);
  for (int turn = 0; turn < 2; ++turn) {
    for (int build = 0; build < 2; ++build) {
      const std::string& exe = build == 0 ? o.server : o.compare;
      std::cerr << "bench_feed: " << exe << ", turn " << turn + 1 << "\n";
      auto server = start_server(exe, o, display, dir + "/server.log");
      {
        auto viewers = open_viewers(1, &painter);
        measure_phase(server->pid(), xpid, viewers, 2, o.windows, o.window_s, one[build]);
      }
      {
        auto viewers = open_viewers(4, &painter);
        measure_phase(server->pid(), xpid, viewers, 2, o.windows, o.window_s, four[build]);
      }
      {
        auto viewers = open_slow_viewer(&painter);
        measure_phase(server->pid(), xpid, viewers, 4, 1, 4, slow[build]);
      }
      {
        pin_process(server->pid(), one_cpu);
        auto viewers = open_viewers(4, &painter);
        measure_phase(server->pid(), xpid, viewers, 2, o.windows, o.window_s, pinned[build]);
      }
      server->stop(SIGINT, std::chrono::milliseconds(3000));
    }
  }
  std::printf("\nA = %s\nB = %s\n%s; medians of %d windows of %.0f s in each of 2 turns (A B A B)\n\n",
              o.server.c_str(), o.compare.c_str(), machine_summary().c_str(), o.windows, o.window_s);
  std::printf("%-3s %8s %10s %6s %8s %8s | %8s %10s %6s %8s %8s | %11s %8s | %s\n", "", "1: fps", "CPU/frame", "cores",
              "p50", "RSS", "4: fps", "CPU/frame", "cores", "p50", "RSS", "1 part/s", "p50", "4 on 1 CPU: fps");
  for (int build = 0; build < 2; ++build) {
    const auto& a = one[build];
    const auto& b = four[build];
    std::printf("%-3s %8.1f %7.2f ms %6.2f %5.1f ms %4.0f MiB | %8.1f %7.2f ms %6.2f %5.1f ms %4.0f MiB | %5.2f cores "
                "%6.0f ms | %6.1f\n",
                build == 0 ? "A" : "B", a.slowest_fps(), a.cpu_ms_per_frame(), a.mean_cores(), a.latency(50),
                a.max_rss_mib, b.slowest_fps(), b.cpu_ms_per_frame(), b.mean_cores(), b.latency(50), b.max_rss_mib,
                slow[build].mean_cores(), slow[build].latency(50), pinned[build].slowest_fps());
  }
  std::printf("\nB/A: CPU per frame %.2fx (1 viewer), %.2fx (4 viewers); p50 latency %.2fx / %.2fx; RSS with 4 %.2fx;"
              " 4 viewers on CPU %d: %.1f against %.1f fps\n",
              one[1].cpu_ms_per_frame() / one[0].cpu_ms_per_frame(), four[1].cpu_ms_per_frame() / four[0].cpu_ms_per_frame(),
              one[1].latency(50) / one[0].latency(50), four[1].latency(50) / four[0].latency(50),
              four[1].max_rss_mib / four[0].max_rss_mib, cpu, pinned[1].slowest_fps(), pinned[0].slowest_fps());
  std::filesystem::remove_all(dir);
  return 0;
}

int run_quick(const Options& o, const std::string& display, pid_t xpid, Painter& painter, const std::string& dir) {
  auto server = start_server(o.server, o, display, dir + "/server.log");
  const pid_t spid = server->pid();
  cpu_set_t all_cpus;
  CPU_ZERO(&all_cpus);
  sched_getaffinity(spid, sizeof all_cpus, &all_cpus);
  int cpu = 0;
  const cpu_set_t one_cpu = last_cpu_of(spid, cpu);
  std::printf("%s; %d windows of %.0f s per phase, one turn\n\n", machine_summary().c_str(), o.windows, o.window_s);
  std::printf("%-22s %8s %8s %8s %10s %8s %8s\n", "", "slowest", "fastest", "cores", "CPU/part", "p50", "RSS");
  const auto row = [](const char* name, const PhaseResult& p) {
    std::printf("%-22s %8.1f %8.1f %8.2f %7.2f ms %5.1f ms %4.0f MiB\n", name, p.slowest_fps(), p.fastest_fps(),
                p.mean_cores(), p.cpu_ms_per_frame(), p.latency(50), p.max_rss_mib);
  };
  for (const int count : {1, 4, 8}) {
    PhaseResult p;
    auto viewers = open_viewers(count, &painter);
    measure_phase(spid, xpid, viewers, 2, o.windows, o.window_s, p);
    row((std::to_string(count) + " viewers").c_str(), p);
  }
  {
    PhaseResult p;
    pin_process(spid, one_cpu);
    auto viewers = open_viewers(4, &painter);
    measure_phase(spid, xpid, viewers, 2, o.windows, o.window_s, p);
    viewers.clear();
    pin_process(spid, all_cpus);
    row(("4 viewers on CPU " + std::to_string(cpu)).c_str(), p);
  }
  painter.set_mode(Painter::Mode::still);
  for (const int count : {1, 4}) {
    PhaseResult p;
    auto viewers = open_viewers(count, nullptr);
    measure_phase(spid, xpid, viewers, 2.5, 1, 8, p);
    std::printf("idle, %d viewer%s %14.2f fps %6.2f%% of a core per viewer %15.0f MiB\n", count, count == 1 ? " " : "s",
                p.fastest_fps(), 100 * p.mean_cores() / count, p.max_rss_mib);
  }
  server->stop(SIGINT, std::chrono::milliseconds(3000));
  std::filesystem::remove_all(dir);
  return 0;
}

int run(const Options& o) {
  XInitThreads();
  install_interrupt_handlers(900);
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

  Results r;
  r.picture = std::filesystem::path(o.picture).filename().string();
  r.paint_hz = o.paint_hz;
  r.scale = scale;
  r.quality = quality;
  r.server_env = o.server_env;
  r.turns = 2;
  r.windows = o.windows;
  r.window_s = o.window_s;
  const auto run_start = Clock::now();
  const MachineCpu machine_before = machine_cpu();
  const double ours_before = own_and_reaped_children_cpu_seconds();
  r.load_before = machine_summary();

  vt::test::Xvfb x(screen_width, screen_height, 24);
  const pid_t xpid = x.pid();
  auto painter = std::make_unique<Painter>(x.display(), picture);
  const auto paint_period = std::chrono::microseconds(1'000'000 / std::max(1, o.paint_hz));
  painter->set_mode(Painter::Mode::steady, paint_period);
  if (!o.compare.empty()) return run_compare(o, x.display(), xpid, *painter, dir);
  if (o.quick) return run_quick(o, x.display(), xpid, *painter, dir);

  auto server = start_server(o.server, o, x.display(), dir + "/server.log");
  const pid_t spid = server->pid();
  r.server_idle_rss = resident_mib(spid);
  r.server_idle_anon = anonymous_resident_mib(spid);
  std::cerr << "bench_feed: display " << x.display() << ", server pid " << spid << ", " << r.load_before << "\n";

  // The busy phases in two turns, so that a change in the machine's load
  // touches the floor, the server and ffmpeg alike.
  std::vector<BlockCosts> block_runs;
  const std::string ffmpeg_log = dir + "/ffmpeg.log";
  const auto busy_start = Clock::now();
  const auto paints_before = painter->paints();
  cpu_set_t all_cpus;
  CPU_ZERO(&all_cpus);
  sched_getaffinity(spid, sizeof all_cpus, &all_cpus);
  const cpu_set_t one_cpu = last_cpu_of(spid, r.pinned_cpu);
  for (int turn = 0; turn < r.turns; ++turn) {
    std::cerr << "bench_feed: turn " << turn + 1 << ": building blocks on one thread\n";
    for (int i = 0; i < 2; ++i) block_runs.push_back(measure_blocks(x.display(), xpid, scale, quality, 120));
    for (const int count : {1, 4, 8}) {
      std::cerr << "bench_feed: turn " << turn + 1 << ": server, " << count << " viewers\n";
      auto viewers = open_viewers(count, painter.get());
      measure_phase(spid, xpid, viewers, 2, o.windows, o.window_s, count == 1 ? r.one : count == 4 ? r.four : r.eight);
      if (count == 4) r.rss_after_four = std::max(r.rss_after_four, resident_mib(spid));
    }
    std::cerr << "bench_feed: turn " << turn + 1 << ": server on CPU " << r.pinned_cpu << " only, 4 viewers\n";
    {
      pin_process(spid, one_cpu);
      auto viewers = open_viewers(4, painter.get());
      measure_phase(spid, xpid, viewers, 2, o.windows, o.window_s, r.pinned);
      viewers.clear();
      pin_process(spid, all_cpus);
    }
    nap(1.0);  // the feeds end and the server's grabber stops
    if (turn == 0) {
      std::cerr << "bench_feed: ffmpeg, choosing -q:v for " << static_cast<int>(r.one.mean_kib()) << " KiB\n";
      r.ffmpeg_q = calibrate_ffmpeg(x.display(), r.one.mean_kib(), ffmpeg_log, r.ffmpeg_probes);
    }
    for (const bool one_thread : {true, false}) {
      std::cerr << "bench_feed: turn " << turn + 1 << ": ffmpeg -q:v " << r.ffmpeg_q
                << (one_thread ? ", one thread\n" : ", its own threads\n");
      auto ff = start_ffmpeg(x.display(), r.ffmpeg_q, ffmpeg_log, one_thread);
      std::vector<std::unique_ptr<Viewer>> viewers;
      viewers.push_back(std::make_unique<Viewer>(pipe_stream(ff->take_stdout()), painter.get(), screen_width));
      measure_phase(ff->pid(), xpid, viewers, 2, o.windows, o.window_s, one_thread ? r.peer : r.peer_threaded);
      viewers.clear();
      ff->stop(SIGTERM, std::chrono::milliseconds(2000));
    }
  }
  r.paint_rate = static_cast<double>(painter->paints() - paints_before) / seconds_since(busy_start);
  std::cerr << "bench_feed: server, a viewer that takes a part a second\n";
  {
    auto viewers = open_slow_viewer(painter.get());
    // Long enough a warm-up for the socket buffers to fill, so the server waits on its writes.
    measure_phase(spid, xpid, viewers, 4, 1, 6, r.slow);
  }
  r.blocks = median_blocks(block_runs);

  std::cerr << "bench_feed: idle desktop\n";
  painter->set_mode(Painter::Mode::still);
  {
    auto viewers = open_viewers(1, nullptr);
    measure_phase(spid, xpid, viewers, 2.5, 1, 8, r.idle_one);
  }
  {
    auto viewers = open_viewers(4, nullptr);
    measure_phase(spid, xpid, viewers, 2.5, 1, 8, r.idle_four);
  }
  std::cerr << "bench_feed: single changes on the idle desktop\n";
  {
    painter->set_mode(Painter::Mode::sparse);
    auto viewers = open_viewers(1, painter.get());
    measure_phase(spid, xpid, viewers, 1, 1, 12, r.sparse);
    painter->set_mode(Painter::Mode::still);
  }

  r.peak_rss = peak_resident_mib(spid);
  const auto stop_start = Clock::now();
  r.server_exit = server->stop(SIGINT, std::chrono::milliseconds(3000));
  r.stop_s = seconds_since(stop_start);
  painter.reset();
  r.run_s = seconds_since(run_start);
  // What the rest of the machine did meanwhile: the noise behind these figures.
  const MachineCpu machine_after = machine_cpu();
  const double ours = own_and_reaped_children_cpu_seconds() - ours_before + process_cpu_seconds(xpid);
  r.others_cores = std::max(0.0, (machine_after.busy_s - machine_before.busy_s - ours) / r.run_s);
  r.steal_cores = (machine_after.steal_s - machine_before.steal_s) / r.run_s;
  print_report(r);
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
