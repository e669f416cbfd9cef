// Measures the virtual pad of the real server on a real kernel (run inside
// the test machine as root, see run.sh):
//   latency   "GamepadState" sent on /ws -> its SYN_REPORT read on the pad's
//             /dev/input/eventN, p50/p99 over N messages;
//   floor     the same report written to a uinput device of this process and
//             read back, in one process and through a relay process woken
//             by a pipe (the same two wake-ups as through the server);
//   machine   CPU time of a fixed JSON parsing loop: run with --machine on
//             the host too, the ratio says how much slower the test
//             machine's emulated CPU is;
//   rate      messages sent back to back on one connection -> reports read,
//             per second, with the server's CPU time per message, and that
//             of messages the server reads and ignores, for comparison.
// Every message changes the left stick, so each one gives a report.

#include "bench/support/proc_stats.h"
#include "tests/e2e/server_fixture.h"
#include "tests/support/netns.h"
#include "tests/vm/evdev_device.h"

#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input-event-codes.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vt::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::EvdevDevice;

struct Percentiles {
  double p50, p99, max;
};

Percentiles percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))]; };
  return {at(0.50), at(0.99), ms.back()};
}

std::string message(int i) {
  return std::string(R"({"type":"GamepadState","data":{"lx":)") + (i % 2 ? "0.75" : "-0.75") + R"(,"btn_a":)" +
         (i % 4 < 2 ? "true" : "false") + "}}";
}

// Waits for the SYN_REPORT that closes the next report; false on time-out.
bool read_report(EvdevDevice& pad, std::chrono::milliseconds timeout = 2s) {
  while (auto e = pad.next(timeout)) {
    if (e->type == EV_SYN && e->code == SYN_REPORT) return true;
    if (e->type == EV_SYN && e->code == SYN_DROPPED) {
      std::cerr << "events dropped by the kernel\n";
      return false;
    }
  }
  return false;
}

std::vector<double> server_latency(test::WsClient& client, EvdevDevice& pad, int count) {
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    client.send_text(message(i));
    if (!read_report(pad)) throw std::runtime_error("no report for message " + std::to_string(i));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return ms;
}

struct Floor {
  std::vector<double> in_process, relayed;
};

// The same two events and SYN_REPORT written to a device of this process's
// own: the kernel's part of the latency above, first written by this
// process, then by a child woken through a pipe for each report.
Floor uinput_floor(int count) {
  libevdev* tmpl = libevdev_new();
  libevdev_set_name(tmpl, "bench floor pad");
  libevdev_enable_event_type(tmpl, EV_KEY);
  libevdev_enable_event_code(tmpl, EV_KEY, BTN_A, nullptr);
  libevdev_enable_event_type(tmpl, EV_ABS);
  input_absinfo info{};
  info.minimum = -32768;
  info.maximum = 32767;
  info.fuzz = 16;
  info.flat = 128;
  libevdev_enable_event_code(tmpl, EV_ABS, ABS_X, &info);
  libevdev_uinput* ui = nullptr;
  if (libevdev_uinput_create_from_device(tmpl, LIBEVDEV_UINPUT_OPEN_MANAGED, &ui) != 0) {
    throw std::runtime_error("cannot create the floor device");
  }
  std::unique_ptr<EvdevDevice> reader;
  for (int i = 0; i < 100 && !reader; ++i) {
    reader = EvdevDevice::find("bench floor pad");
    if (!reader) std::this_thread::sleep_for(20ms);
  }
  if (!reader) throw std::runtime_error("floor device not found");
  const auto write_report = [ui](int i) {
    libevdev_uinput_write_event(ui, EV_ABS, ABS_X, i % 2 ? 24575 : -24575);
    libevdev_uinput_write_event(ui, EV_KEY, BTN_A, i % 4 < 2 ? 1 : 0);
    libevdev_uinput_write_event(ui, EV_SYN, SYN_REPORT, 0);
  };
  const auto ms_since = [](Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  Floor f;
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    write_report(i);
    if (!read_report(*reader)) throw std::runtime_error("floor: no report");
    f.in_process.push_back(ms_since(t0));
  }
  int wake[2];
  if (pipe(wake) != 0) throw std::runtime_error("pipe");
  const pid_t relay = fork();
  if (relay == 0) {
    close(wake[1]);
    unsigned char b;
    for (int i = 0; read(wake[0], &b, 1) == 1; ++i) write_report(i);
    _exit(0);
  }
  close(wake[0]);
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    const unsigned char b = 1;
    if (write(wake[1], &b, 1) != 1) throw std::runtime_error("relay pipe");
    if (!read_report(*reader)) throw std::runtime_error("relay floor: no report");
    f.relayed.push_back(ms_since(t0));
  }
  close(wake[1]);
  waitpid(relay, nullptr, 0);
  reader.reset();
  libevdev_uinput_destroy(ui);
  libevdev_free(tmpl);
  return f;
}

// CPU seconds of this thread for a fixed amount of JSON parsing: compares
// the machine this runs on with another one.
double machine_loop_ms() {
  timespec a{}, b{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  double sum = 0;
  for (int i = 0; i < 20000; ++i) sum += nlohmann::json::parse(message(i))["data"]["lx"].get<double>();
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  if (sum > 1e9) std::printf("%f\n", sum);
  return static_cast<double>(b.tv_sec - a.tv_sec) * 1e3 + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e6;
}

struct Rate {
  double per_second;
  double cpu_us_per_message;
  long reports;
};

Rate sustained_rate(test::WsClient& client, EvdevDevice& pad, pid_t server, int count) {
  std::atomic<long> reports{0};
  std::atomic<bool> failed{false};
  Clock::time_point last_report;
  std::thread reader([&] {
    while (reports < count) {
      if (!read_report(pad)) {
        failed = true;
        return;
      }
      last_report = Clock::now();
      ++reports;
    }
  });
  const double cpu0 = vt::bench::process_cpu_seconds(server);
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) client.send_text(message(i));
  reader.join();
  const double cpu1 = vt::bench::process_cpu_seconds(server);
  if (failed) throw std::runtime_error("rate: reports missing after " + std::to_string(reports.load()));
  const double s = std::chrono::duration<double>(last_report - t0).count();
  return {static_cast<double>(count) / s, (cpu1 - cpu0) * 1e6 / count, reports.load()};
}

// Server CPU per message of a type that the server reads and ignores: the
// channel's own part of the cost per "GamepadState" above.
double ignored_cpu_us(test::WsClient& client, EvdevDevice& pad, pid_t server, int count) {
  const double cpu0 = vt::bench::process_cpu_seconds(server);
  for (int i = 0; i < count; ++i) client.send_text(R"({"type":"Nothing","data":{"lx":0.75,"btn_a":true}})");
  client.send_text(message(1));  // handled after all of the above
  if (!read_report(pad, 300s)) throw std::runtime_error("no report after the ignored messages");
  return (vt::bench::process_cpu_seconds(server) - cpu0) * 1e6 / count;
}

int run(int count) {
  if (!test::enter_private_network()) std::cerr << "note: no private network; port 8000 is shared\n";
  test::ServerRun server(640, 480);
  server.ready = server.ready || test::wait_for_port(8000, 60s);
  if (!server.ready) {
    std::cerr << "server did not start:\n" << server.server->output();
    return 1;
  }
  auto pad = EvdevDevice::find("Microsoft X-Box 360 pad");
  if (!pad) {
    std::cerr << "no pad; server said:\n" << server.server->output();
    return 1;
  }
  std::printf("kernel %s, %u CPU(s)\n", [] {
    std::ifstream f("/proc/sys/kernel/osrelease");
    static std::string r;
    std::getline(f, r);
    return r.c_str();
  }(), std::thread::hardware_concurrency());

  test::WsClient client;
  server_latency(client, *pad, 500);  // warm-up
  const Percentiles lat = percentiles(server_latency(client, *pad, count));
  const Floor floors = uinput_floor(count);
  const Percentiles floor = percentiles(floors.in_process), relayed = percentiles(floors.relayed);
  std::printf("message -> report on the device, %d messages: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", count,
              lat.p50, lat.p99, lat.max);
  std::printf("uinput alone (write -> read in one process):   p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", floor.p50,
              floor.p99, floor.max);
  std::printf("uinput written by a process woken by a pipe:   p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
              relayed.p50, relayed.p99, relayed.max);
  const Rate rate = sustained_rate(client, *pad, server.server->pid(), 2 * count);
  std::printf("one connection, %ld messages back to back: %.0f reports/s, server CPU %.1f us per message\n",
              rate.reports, rate.per_second, rate.cpu_us_per_message);
  std::printf("the same connection, %d messages of a type the server ignores: server CPU %.1f us per message\n",
              2 * count, ignored_cpu_us(client, *pad, server.server->pid(), 2 * count));
  double best = 1e9;
  for (int i = 0; i < 5; ++i) best = std::min(best, machine_loop_ms());
  std::printf("machine: JSON loop %.1f ms of CPU, best of 5 (compare: bench_pad --machine elsewhere)\n", best);
  std::printf("targets: p50 < 1 ms; >= 2000 reports/s\n");
  return 0;
}

}  // namespace
}  // namespace vt::bench

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--machine") {
    double best = 1e9;
    for (int i = 0; i < 5; ++i) best = std::min(best, vt::bench::machine_loop_ms());
    std::printf("machine: JSON loop %.1f ms of CPU (best of 5)\n", best);
    return 0;
  }
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  try {
    return vt::bench::run(count);
  } catch (const std::exception& e) {
    std::cerr << "bench_pad: " << e.what() << "\n";
    return 1;
  }
}
