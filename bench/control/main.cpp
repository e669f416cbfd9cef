// Measures the control channel of the real server on a private 1280x720 X
// screen over a loopback WebSocket:
//   latency   "MouseMove" sent -> the X server reports the pointer there
//             (MotionNotify on the root window), p50/p99 over N messages;
//   rate      MouseMove messages one connection is handled at, with the
//             server's CPU time per message and its RSS before and after;
//   loaded    the latency again while 4 viewers read /video_feed.
// Runs in a network namespace of its own (root), so port 8000 is private.

#include "bench/support/proc_stats.h"
#include "tests/support/child_process.h"
#include "tests/support/net_client.h"
#include "tests/support/netns.h"
#include "tests/support/xvfb.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace vt::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int WIDTH = 1280;
constexpr int HEIGHT = 720;

// Watches the pointer through MotionNotify on the root window.
class PointerWatch {
 public:
  explicit PointerWatch(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (d_ == nullptr) throw std::runtime_error("cannot open " + display);
    XSelectInput(d_, DefaultRootWindow(d_), PointerMotionMask);
    XSync(d_, False);
  }
  ~PointerWatch() { XCloseDisplay(d_); }

  // Waits until the pointer is reported at (x, y); false on time-out.
  bool wait_at(int x, int y, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == MotionNotify && ev.xmotion.x_root == x && ev.xmotion.y_root == y) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left));
    }
  }
  void drain() {
    XSync(d_, False);
    while (XPending(d_) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
    }
  }

 private:
  Display* d_;
};

struct ProcStats {
  double cpu_s = 0;  // user + system
  long rss_kib = 0;
};

ProcStats proc_stats(pid_t pid) { return {bench::process_cpu_seconds(pid), bench::resident_kib(pid)}; }

std::string move(int dx, int dy) {
  return R"({"type":"MouseMove","data":{"dx":)" + std::to_string(dx) + R"(,"dy":)" + std::to_string(dy) + "}}";
}

std::string pos(int x, int y) {
  return R"({"type":"MousePos","data":{"x":)" + std::to_string((x + 0.5) / WIDTH) + R"(,"y":)" +
         std::to_string((y + 0.5) / HEIGHT) + "}}";
}

struct Latency {
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  int lost = 0;
};

// Moves right and left by one pixel around the centre, one message at a
// time, each timed until the X server reports the new position.
Latency measure_latency(test::WsClient& ws, PointerWatch& watch, int count) {
  const int cx = WIDTH / 2, cy = HEIGHT / 2;
  ws.send_text(pos(cx, cy));
  if (!watch.wait_at(cx, cy, 2s)) throw std::runtime_error("the pointer never reached the centre");
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(count));
  Latency result;
  int x = cx;
  for (int i = 0; i < count; ++i) {
    const int dx = (i % 2 == 0) ? 1 : -1;
    const auto start = Clock::now();
    ws.send_text(move(dx, 0));
    x += dx;
    if (!watch.wait_at(x, cy, 1s)) {
      ++result.lost;
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    result.p50_ms = ms[ms.size() / 2];
    result.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    result.max_ms = ms.back();
  }
  return result;
}

// The same moves injected by XTest straight from this process: what the X
// server and the machine cost without the server in between.
Latency measure_xtest_baseline(const std::string& display, PointerWatch& watch, int count) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) throw std::runtime_error("cannot open " + display);
  const int cx = WIDTH / 2, cy = HEIGHT / 2;
  XTestFakeMotionEvent(d, DefaultScreen(d), cx, cy, CurrentTime);
  XFlush(d);
  watch.wait_at(cx, cy, 2s);
  std::vector<double> ms;
  Latency result;
  int x = cx;
  for (int i = 0; i < count; ++i) {
    const int dx = (i % 2 == 0) ? 1 : -1;
    const auto start = Clock::now();
    XTestFakeRelativeMotionEvent(d, dx, 0, CurrentTime);
    XFlush(d);
    x += dx;
    if (!watch.wait_at(x, cy, 1s)) {
      ++result.lost;
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  XCloseDisplay(d);
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    result.p50_ms = ms[ms.size() / 2];
    result.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    result.max_ms = ms.back();
  }
  return result;
}

void print_latency(const char* label, int count, const Latency& l) {
  std::printf("%-34s n=%d  p50 %.3f ms  p99 %.3f ms  max %.3f ms  lost %d\n", label, count, l.p50_ms, l.p99_ms,
              l.max_ms, l.lost);
}

int run(int argc, char** argv) {
  int latency_count = 10000;
  int rate_count = 200000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--latency-messages") latency_count = std::stoi(argv[i + 1]);
    if (a == "--rate-messages") rate_count = std::stoi(argv[i + 1]);
  }
  if (!test::enter_private_network()) {
    std::cerr << "bench_control needs root: it runs the server on port 8000 in a network namespace of its own\n";
    return 2;
  }
  test::Xvfb xvfb(WIDTH, HEIGHT);
  test::ChildOptions options;
  options.args = {test::server_executable(), "--run-server"};
  options.env["DISPLAY"] = xvfb.display();
  test::ChildProcess server(options);
  if (!test::wait_for_port(8000, 10s)) throw std::runtime_error("the server did not listen:\n" + server.output());
  PointerWatch watch(xvfb.display());
  const std::string xvfb_display = xvfb.display();

  std::printf("screen %dx%d, server pid %d, %u CPUs\n", WIDTH, HEIGHT, server.pid(),
              std::thread::hardware_concurrency());
  print_latency("baseline: XTest from the bench", latency_count,
                measure_xtest_baseline(xvfb.display(), watch, latency_count));
  {
    test::WsClient ws;
    measure_latency(ws, watch, 500);  // warm-up
    print_latency("latency, no viewers", latency_count, measure_latency(ws, watch, latency_count));
  }

  {
    test::WsClient ws;
    const int cx = WIDTH / 2, cy = HEIGHT / 2;
    ws.send_text(pos(cx, cy));
    watch.wait_at(cx, cy, 2s);
    for (int i = 0; i < 20000; ++i) ws.send_text(move(i % 2 == 0 ? 1 : -1, 0));  // warm-up
    ws.send_text(pos(10, 10));
    watch.wait_at(10, 10, 10s);
    watch.drain();
    const ProcStats before = proc_stats(server.pid());
    const auto start = Clock::now();
    for (int i = 0; i < rate_count; ++i) ws.send_text(move(i % 2 == 0 ? 1 : -1, i % 4 < 2 ? 1 : -1));
    // The sentinel lands only after every move before it was handled.
    ws.send_text(pos(20, 20));
    if (!watch.wait_at(20, 20, 60s)) throw std::runtime_error("the sentinel never arrived");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const ProcStats after = proc_stats(server.pid());
    std::printf("%-34s %d messages in %.3f s = %.0f messages/s\n", "sustained MouseMove rate", rate_count, seconds,
                rate_count / seconds);
    std::printf("%-34s %.2f us per message (%.2f s CPU)\n", "server CPU", 1e6 * (after.cpu_s - before.cpu_s) / rate_count,
                after.cpu_s - before.cpu_s);
    std::printf("%-34s before %ld KiB, after %ld KiB\n", "server RSS", before.rss_kib, after.rss_kib);
  }

  {
    std::atomic<bool> stop{false};
    std::atomic<long> parts{0};
    std::vector<std::thread> viewers;
    for (int v = 0; v < 4; ++v) {
      viewers.emplace_back([&] {
        test::MjpegClient viewer;
        while (!stop.load()) {
          if (viewer.next_part(2s)) parts.fetch_add(1);
        }
      });
    }
    std::this_thread::sleep_for(1s);
    test::WsClient ws;
    const long parts_before = parts.load();
    const auto start = Clock::now();
    const Latency loaded = measure_latency(ws, watch, latency_count);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long delivered = parts.load() - parts_before;
    const Latency baseline = measure_xtest_baseline(xvfb_display, watch, latency_count);
    stop = true;
    for (auto& t : viewers) t.join();
    print_latency("baseline: XTest, 4 viewers", latency_count, baseline);
    print_latency("latency, 4 viewers on /video_feed", latency_count, loaded);
    std::printf("%-34s %.1f parts/s per viewer during that run\n", "feed while measured", delivered / seconds / 4);
    const ProcStats end = proc_stats(server.pid());
    std::printf("%-34s %ld KiB at the end\n", "server RSS", end.rss_kib);
  }
  return 0;
}

}  // namespace
}  // namespace vt::bench

int main(int argc, char** argv) {
  try {
    return vt::bench::run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "bench_control: " << e.what() << "\n";
    return 1;
  }
}
