// Measures what a person waits for and what the launcher costs:
//   window   time from starting the executable until its window is on
//            screen with its contents painted
//   listen   time from the click on START until port 8000 accepts
//   online   time from the click on START until the window shows Online
//   rss      the launcher's resident memory, idle and while Online
//   close    time from the close request while Online until the launcher
//            (which ends its server first) has exited
//
//   launcher_bench [runs] [executable]   (default 10 runs of the built launcher)

#include "bench/support/proc_stats.h"
#include "support/x_session.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace vt::launcher::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kAccent = 0x00d4aa;   // START, dark look
constexpr uint32_t kSuccess = 0x00d68f;  // status Online
constexpr uint32_t kPanel = 0x0f1419;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Stats {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  void print(const char* name, const char* unit) {
    if (values.empty()) {
      std::printf("%-28s  no samples\n", name);
      return;
    }
    std::sort(values.begin(), values.end());
    const double median = values[values.size() / 2];
    std::printf("%-28s  median %8.1f %s   min %8.1f   max %8.1f   (n=%zu)\n", name, median, unit, values.front(),
                values.back(), values.size());
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const fs::path executable = argc > 2 ? fs::path(argv[2]) : fs::path(VT_LAUNCHER_EXE);
  if (!enter_private_network()) {
    std::fprintf(stderr, "needs a network namespace of its own (run as root)\n");
    return 1;
  }
  become_subreaper();
  PrivateDisplay display;
  if (!display.ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  char home_template[] = "/tmp/vt-bench-home-XXXXXX";
  if (!mkdtemp(home_template)) return 1;
  const fs::path home = home_template;
  fs::create_directories(home / ".velmora_tandrix");
  std::ofstream(home / ".velmora_tandrix" / "intro_shown") << "1";

  Stats window_ms, listen_ms, online_ms, rss_idle, rss_online, close_ms;
  for (int run = 0; run < runs; ++run) {
    display.move_pointer(0, 0);  // away from where the window will appear
    const auto launched = Clock::now();
    const pid_t launcher =
        spawn_program(executable, {},
                      {"DISPLAY=" + display.name(), "HOME=" + home.string(), "QT_QPA_PLATFORM=xcb", "LANG=en_US.UTF-8",
                       "LC_ALL=", "DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR="});
    if (launcher <= 0) return 1;

    std::optional<PrivateDisplay::Window> window;
    std::optional<Point> start;
    const auto give_up = launched + std::chrono::seconds(20);
    while (Clock::now() < give_up) {
      if (!window) window = display.find_window("Velmora Tandrix");
      if (window) {
        const auto pixels = display.capture(*window);
        start = find_solid_block(pixels, window->width, window->height, kAccent, 16);
        if (start && count_colour(pixels, kPanel) > 10000) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!window || !start) {
      std::fprintf(stderr, "run %d: the window never showed\n", run + 1);
      kill(launcher, SIGKILL);
      wait_child(launcher, std::chrono::seconds(5));
      continue;
    }
    window_ms.add(ms_since(launched));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rss_idle.add(vt::bench::resident_kib(launcher) / 1024.0);

    display.click(window->x + start->x + 40, window->y + start->y + 12);
    const auto clicked = Clock::now();
    bool listening = false;
    while (ms_since(clicked) < 5000) {
      if (port_answers(8000)) {
        listen_ms.add(ms_since(clicked));
        listening = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (ms_since(clicked) < 5000) {
      if (count_colour(display.capture(*window), kSuccess) > 40) {
        online_ms.add(ms_since(clicked));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // QR code shown
    rss_online.add(vt::bench::resident_kib(launcher) / 1024.0);
    if (!listening) std::fprintf(stderr, "run %d: port 8000 never answered\n", run + 1);

    display.request_close(*window);
    const auto closed = Clock::now();
    if (wait_child(launcher, std::chrono::seconds(10))) {
      close_ms.add(ms_since(closed));
    } else {
      kill(launcher, SIGKILL);
      wait_child(launcher, std::chrono::seconds(5));
    }
  }
  std::error_code ec;
  fs::remove_all(home, ec);

  std::printf("launcher figures over %d runs (private Xvfb 1280x800, no window manager)\n", runs);
  window_ms.print("start to window on screen", "ms");
  listen_ms.print("START to port 8000 answering", "ms");
  online_ms.print("START to Online shown", "ms");
  rss_idle.print("launcher RSS, Offline", "MiB");
  rss_online.print("launcher RSS, Online + QR", "MiB");
  close_ms.print("close while Online to exit", "ms");
  return 0;
}
