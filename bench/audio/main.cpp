// Measures the PC audio channel of the real server against a private
// PulseAudio daemon (a null sink as the PC's speakers, 2 channels):
//   onset     a tone starts in the sink -> the first block carrying it
//             arrives at a /ws/audio client, p50/p99 over N onsets;
//   cpu       the server's CPU while 1, 8 and 80 clients stream, against idle;
//   memory    the server's RSS over a minute with a client that never reads.
// Runs in a network namespace of its own (root), so port 8000 is private.

#include "bench/support/proc_stats.h"
#include "tests/audio/audio_client.h"
#include "tests/audio/pulse_daemon.h"
#include "tests/support/child_process.h"
#include "tests/support/net_client.h"
#include "tests/support/netns.h"
#include "tests/support/xvfb.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vt::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::AudioClient;

constexpr double TONE_HZ = 937.5;

struct ProcStats {
  double cpu_s = 0;
  long rss_kib = 0;
};

ProcStats proc_stats(pid_t pid) { return {bench::process_cpu_seconds(pid), bench::resident_kib(pid)}; }

float peak(const std::string& block) {
  float m = 0;
  for (std::size_t i = 0; i + 4 <= block.size(); i += 4) {
    float v;
    std::memcpy(&v, block.data() + i, 4);
    m = std::max(m, std::fabs(v));
  }
  return m;
}

// A client that reads every block as it comes, on a thread of its own, and
// notes when the first loud block arrives after arm().
class Listener {
 public:
  Listener() : client_(std::make_unique<AudioClient>()), thread_([this] { run(); }) {}
  ~Listener() {
    stop_ = true;
    thread_.join();
  }
  void arm() {
    std::lock_guard lock(m_);
    armed_ = true;
    heard_.reset();
  }
  std::optional<Clock::time_point> wait_heard(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, timeout, [&] { return heard_.has_value(); });
    return heard_;
  }
  long blocks() const { return blocks_; }

 private:
  void run() {
    while (!stop_) {
      const auto block = client_->next_block(200ms);
      if (!block) continue;
      const auto now = Clock::now();
      ++blocks_;
      std::lock_guard lock(m_);
      if (armed_ && peak(*block) > 0.1f) {
        armed_ = false;
        heard_ = now;
        cv_.notify_all();
      }
    }
  }
  std::unique_ptr<AudioClient> client_;
  std::atomic<bool> stop_{false};
  std::atomic<long> blocks_{0};
  std::mutex m_;
  std::condition_variable cv_;
  bool armed_ = false;
  std::optional<Clock::time_point> heard_;
  std::thread thread_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// CPU seconds of each thread of `pid`, by thread id, with its name.
std::map<std::string, std::pair<std::string, double>> thread_cpu(pid_t pid) {
  std::map<std::string, std::pair<std::string, double>> out;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(task)) {
    std::ifstream stat(entry.path() / "stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto open = content.find('('), close = content.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream fields(content.substr(close + 2));
    std::string field;
    unsigned long ticks = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stoul(field);
      if (i == 15) break;
    }
    out[entry.path().filename()] = {content.substr(open + 1, close - open - 1),
                                     static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK))};
  }
  return out;
}

void print_thread_shares(pid_t pid, std::chrono::seconds window) {
  const auto a = thread_cpu(pid);
  std::this_thread::sleep_for(window);
  const auto b = thread_cpu(pid);
  for (const auto& [tid, v] : b) {
    const double before = a.count(tid) ? a.at(tid).second : 0;
    const double share = (v.second - before) / static_cast<double>(window.count());
    if (share > 0.001) std::printf("  thread %s (%s): %.2f%% of a core\n", tid.c_str(), v.first.c_str(), 100 * share);
  }
}

double cpu_share(pid_t pid, std::chrono::seconds window) {
  const auto a = proc_stats(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(window);
  const auto b = proc_stats(pid);
  return (b.cpu_s - a.cpu_s) / std::chrono::duration<double>(Clock::now() - t0).count();
}

int run(int onsets, int memory_seconds) {
  if (!test::enter_private_network()) std::cerr << "note: no private network namespace; port 8000 is shared\n";
  test::PulseDaemon daemon({{"vt_speakers", "Bench Speakers", 2}});
  if (!daemon.ready()) {
    std::cerr << "PulseAudio daemon did not start:\n" << daemon.why();
    return 1;
  }
  test::Xvfb xvfb(640, 480);
  test::ChildOptions o;
  o.args = {test::server_executable(), "--run-server"};
  o.env = daemon.client_env();
  o.env["DISPLAY"] = xvfb.display();
  test::ChildProcess server(o);
  if (!test::wait_for_port(8000, 10s)) {
    std::cerr << "server did not start:\n" << server.output();
    return 1;
  }
  const pid_t pid = server.pid();
  auto onset_player = std::make_unique<test::TonePlayer>(daemon, "vt_speakers", 2, 0);
  auto& tone = *onset_player;
  if (!tone.playing()) {
    std::cerr << "tone player could not connect\n";
    return 1;
  }
  std::printf("server pid %d, PulseAudio %s\n", pid, daemon.pactl("info").find("16.") != std::string::npos ? "16" : "?");

  // Onset latency.
  std::vector<double> latencies;
  int missed = 0;
  {
    Listener listener;
    std::this_thread::sleep_for(1s);
    std::mt19937 random(12345);
    for (int i = 0; i < onsets; ++i) {
      listener.arm();
      const auto onset = tone.set_frequency(TONE_HZ);
      const auto heard = listener.wait_heard(2s);
      if (heard) latencies.push_back(std::chrono::duration<double, std::milli>(*heard - onset).count());
      else ++missed;
      tone.set_frequency(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(150 + random() % 150));
    }
  }
  std::printf("onset -> first block carrying it: p50 %.1f ms, p99 %.1f ms (%zu onsets, %d missed)\n",
              percentile(latencies, 0.5), percentile(latencies, 0.99), latencies.size(), missed);

  // CPU while streaming, for two kinds of player: the bench's own with 20 ms
  // of buffer, and one with 200 ms as media players use. The sink renders
  // in pieces of about the player's buffer, so the monitor delivers more,
  // smaller pieces per block behind a low-latency player.
  for (const auto buffer : {20ms, 200ms}) {
    onset_player.reset();  // its short buffer would set the sink's pace
    test::TonePlayer player(daemon, "vt_speakers", 2, TONE_HZ, buffer);
    std::this_thread::sleep_for(1s);
    const double idle = cpu_share(pid, 10s);
    double one = 0, eight = 0, eighty = 0;
    {
      Listener a;
      std::this_thread::sleep_for(1s);
      one = cpu_share(pid, 10s);
      std::printf("threads of the server with 1 client (%lld ms player):\n", static_cast<long long>(buffer.count()));
      print_thread_shares(pid, 5s);
    }
    std::this_thread::sleep_for(500ms);
    {
      std::vector<std::unique_ptr<Listener>> many;
      for (int i = 0; i < 8; ++i) many.push_back(std::make_unique<Listener>());
      std::this_thread::sleep_for(1s);
      eight = cpu_share(pid, 10s);
    }
    std::this_thread::sleep_for(500ms);
    {
      std::vector<std::unique_ptr<Listener>> many;
      for (int i = 0; i < 80; ++i) many.push_back(std::make_unique<Listener>());
      std::this_thread::sleep_for(1s);
      eighty = cpu_share(pid, 10s);
    }
    std::printf("server CPU, %lld ms player: idle %.2f%%, 1 client %.2f%% (+%.2f%%), 8 clients %.2f%% (+%.2f%% each), "
                "80 clients %.2f%% (+%.2f%% each) of a core\n",
                static_cast<long long>(buffer.count()), 100 * idle, 100 * one, 100 * (one - idle), 100 * eight,
                100 * (eight - idle) / 8, 100 * eighty, 100 * (eighty - idle) / 80);
  }

  // Memory with a client that never reads.
  std::this_thread::sleep_for(500ms);
  {
    AudioClient stalled;
    std::this_thread::sleep_for(2s);
    std::vector<long> rss;
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(memory_seconds)) {
      rss.push_back(proc_stats(pid).rss_kib);
      std::this_thread::sleep_for(5s);
    }
    rss.push_back(proc_stats(pid).rss_kib);
    std::printf("server RSS with a client that does not read, over %d s: first %ld KiB, max %ld KiB, last %ld KiB\n",
                memory_seconds, rss.front(), *std::max_element(rss.begin(), rss.end()), rss.back());
  }
  return 0;
}

}  // namespace
}  // namespace vt::bench

int main(int argc, char** argv) {
  int onsets = 200, memory_seconds = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--onsets" && i + 1 < argc) onsets = std::stoi(argv[++i]);
    else if (a == "--memory-seconds" && i + 1 < argc) memory_seconds = std::stoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: %s [--onsets N] [--memory-seconds S]\n", argv[0]);
      return 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return vt::bench::run(onsets, memory_seconds);
}
