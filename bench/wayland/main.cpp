// The server on a headless GNOME desktop against mutter's own cast read by a
// bare client, in the same run: pictures per second of a moving client,
// pointer move to the next picture, and the server's CPU time per picture
// beside the X11 path on a private Xvfb of the same size.
//
// usage: bench_wayland [--seconds N] [--rounds N]   (as root: a private network namespace)

#include "bench/support/proc_stats.h"
#include "bench/wayland/bare_client.h"
#include "tests/support/child_process.h"
#include "tests/support/net_client.h"
#include "tests/support/netns.h"
#include "tests/support/xvfb.h"
#include "tests/wayland/gnome_session.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vt::bench::Clock;

namespace {

constexpr int WIDTH = 1920, HEIGHT = 1080;
constexpr int SAMPLES = 30;

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double per_second(std::size_t frames, double seconds) { return seconds > 0 ? frames / seconds : 0; }

struct FeedFigures {
  double fps = 0;
  double cpu_ms_per_part = 0;
};

// Parts of /video_feed per second over `seconds`, and the server's CPU per part.
FeedFigures watch_feed(pid_t server, double seconds) {
  vt::test::MjpegClient viewer;
  for (int i = 0; i < 10; ++i) viewer.next_part(2s);  // warmed up
  const double cpu0 = vt::bench::process_cpu_seconds(server);
  const auto t0 = Clock::now();
  std::size_t parts = 0;
  while (vt::bench::seconds_since(t0) < seconds) {
    if (viewer.next_part(2s)) ++parts;
  }
  const double elapsed = vt::bench::seconds_since(t0);
  const double cpu = vt::bench::process_cpu_seconds(server) - cpu0;
  return {per_second(parts, elapsed), parts ? cpu * 1000 / parts : -1};
}

// Pointer moves over /ws to the next part that differs (the marker moved),
// over a still screen.
double feed_latency_p50() {
  vt::test::MjpegClient viewer;
  vt::test::WsClient ws;
  std::string last;
  for (int i = 0; i < 3; ++i) {
    if (auto p = viewer.next_part(2s)) last = *p;
  }
  std::vector<double> ms;
  for (int i = 0; i < SAMPLES; ++i) {
    const auto t = Clock::now();
    ws.send_text(std::string(R"({"type":"MousePos","data":{"x":)") + (i % 2 ? "0.3" : "0.6") + R"(,"y":0.4}})");
    while (vt::bench::seconds_since(t) < 1.5) {
      auto p = viewer.next_part(1500ms);
      if (!p) break;
      if (*p != last) {
        ms.push_back(vt::bench::seconds_since(t) * 1000);
        last = *p;
        break;
      }
    }
    std::this_thread::sleep_for(60ms);
    while (auto p = viewer.next_part(50ms)) last = *p;  // whatever else came
  }
  return median(ms);
}

double bare_latency_p50(vt::bench::BareClient& bare) {
  std::vector<double> ms;
  for (int i = 0; i < SAMPLES; ++i) {
    const std::size_t before = bare.count();
    const auto t = Clock::now();
    bare.pointer_to(i % 2 ? 576.0 : 1152.0, 432.0);
    while (bare.count() == before && vt::bench::seconds_since(t) < 1.0) std::this_thread::sleep_for(200us);
    const auto got = bare.arrivals();
    if (got.size() > before) ms.push_back(std::chrono::duration<double, std::milli>(got[before] - t).count());
    std::this_thread::sleep_for(60ms);
  }
  return median(ms);
}

// An X client that moves a 250 by 250 picture about at 60 Hz, like the
// Wayland test client does.
class XMover {
 public:
  explicit XMover(const std::string& display) {
    d_ = XOpenDisplay(display.c_str());
    if (d_ == nullptr) throw std::runtime_error("no X display");
    thread_ = std::thread([this] {
      Window root = DefaultRootWindow(d_);
      GC gc = XCreateGC(d_, root, 0, nullptr);
      for (unsigned n = 0; !quit_; ++n) {
        XSetForeground(d_, gc, 0x000000);
        XFillRectangle(d_, root, gc, 835, 415, 250, 250);
        XSetForeground(d_, gc, 0x00ff00 + (n * 7919 % 256));
        XFillRectangle(d_, root, gc, 835 + static_cast<int>(n % 200), 415 + static_cast<int>(n % 50), 50, 200);
        XSync(d_, False);
        std::this_thread::sleep_for(16ms);
      }
      XFreeGC(d_, gc);
    });
  }
  ~XMover() {
    quit_ = true;
    thread_.join();
    XCloseDisplay(d_);
  }

 private:
  Display* d_ = nullptr;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 8;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  if (!vt::test::enter_private_network()) std::fprintf(stderr, "note: sharing the machine's port 8000\n");
  std::printf("%s\n", vt::bench::machine_summary().c_str());

  vt::test::GnomeSession session(WIDTH, HEIGHT);
  if (!session.skip_reason().empty()) {
    std::fprintf(stderr, "no desktop: %s\n", session.skip_reason().c_str());
    return 77;
  }
  for (const auto& [k, v] : session.environment()) setenv(k.c_str(), v.c_str(), 1);
  unsetenv("DISPLAY");

  // The two in turns, so that the machine's load falls on both alike.
  std::vector<double> bare_fps, bare_lat, server_fps, server_lat, server_cpu;
  for (int round = 0; round < rounds; ++round) {
    {
      auto client = session.run({"weston-simple-shm"});
      std::this_thread::sleep_for(1s);
      vt::bench::BareClient bare;
      std::this_thread::sleep_for(1s);
      const std::size_t n0 = bare.count();
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      bare_fps.push_back(per_second(bare.count() - n0, vt::bench::seconds_since(t0)));
      client.reset();
      std::this_thread::sleep_for(500ms);
      bare_lat.push_back(bare_latency_p50(bare));
    }
    {
      auto server = session.run_program(vt::test::server_executable(), {"--run-server"});
      if (!vt::test::wait_for_port(8000, 20s)) {
        std::fprintf(stderr, "server did not start: %s\n", server->output().c_str());
        return 1;
      }
      auto client = session.run({"weston-simple-shm"});
      std::this_thread::sleep_for(1s);
      const FeedFigures f = watch_feed(server->pid(), seconds);
      server_fps.push_back(f.fps);
      server_cpu.push_back(f.cpu_ms_per_part);
      client.reset();
      std::this_thread::sleep_for(500ms);
      server_lat.push_back(feed_latency_p50());
    }
    std::printf("round %d: fps server %.1f / bare %.1f; move->picture p50 server %.1f / bare %.1f ms; "
                "server CPU %.2f ms per part\n",
                round + 1, server_fps.back(), bare_fps.back(), server_lat.back(), bare_lat.back(), server_cpu.back());
  }
  const FeedFigures wayland{median(server_fps), median(server_cpu)};
  const double bare_fps_m = median(bare_fps), bare_lat_m = median(bare_lat), server_lat_m = median(server_lat);

  FeedFigures x11;
  {
    vt::test::Xvfb xvfb(WIDTH, HEIGHT);
    XMover mover(xvfb.display());
    vt::test::ChildOptions o;
    o.args = {vt::test::server_executable(), "--run-server"};
    o.env["DISPLAY"] = xvfb.display();
    o.unset_env = {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE"};
    vt::test::ChildProcess server(o);
    if (!vt::test::wait_for_port(8000, 20s)) {
      std::fprintf(stderr, "X11 server did not start: %s\n", server.output().c_str());
      return 1;
    }
    x11 = watch_feed(server.pid(), seconds);
  }

  std::printf("moving client, %dx%d, %.0f s per phase; %s\n", WIDTH, HEIGHT, seconds,
              vt::bench::machine_summary().c_str());
  std::printf("medians of %d rounds:\n", rounds);
  std::printf("  pictures/s: server feed %.1f, bare PipeWire consumer %.1f (ratio %.2f)\n", wayland.fps, bare_fps_m,
              bare_fps_m > 0 ? wayland.fps / bare_fps_m : 0);
  std::printf("  pointer move -> next picture p50: server %.1f ms (MousePos -> /video_feed part), bare D-Bus "
              "client %.1f ms (ratio %.2f)\n",
              server_lat_m, bare_lat_m, bare_lat_m > 0 ? server_lat_m / bare_lat_m : 0);
  std::printf("  server CPU per feed part: GNOME %.2f ms, X11 (Xvfb, same size) %.2f ms (ratio %.2f); X11 %.1f parts/s\n",
              wayland.cpu_ms_per_part, x11.cpu_ms_per_part,
              x11.cpu_ms_per_part > 0 ? wayland.cpu_ms_per_part / x11.cpu_ms_per_part : 0, x11.fps);
  return 0;
}
