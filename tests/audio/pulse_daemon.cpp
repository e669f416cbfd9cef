#include "tests/audio/pulse_daemon.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>

namespace vt::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

PulseDaemon::PulseDaemon(const std::vector<NullSink>& sinks) : sinks_(sinks) {
  char tmpl[] = "/tmp/vt-pulse-XXXXXX";
  dir_ = mkdtemp(tmpl);
  fs::create_directories(dir_ / "run");
  fs::create_directories(dir_ / "home");
  chmod((dir_ / "run").c_str(), 0700);
  ready_ = start();
}

bool PulseDaemon::start() {
  ChildOptions o;
  o.args = {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--log-target=stderr"};
  for (const auto& s : sinks_) {
    o.args.push_back("--load=module-null-sink sink_name=" + s.name + " rate=48000 channels=" +
                     std::to_string(s.channels) + " sink_properties='device.description=\"" + s.description + "\"'");
  }
  o.args.push_back("--load=module-native-protocol-unix");
  if (!sinks_.empty()) o.args.push_back("--load=module-default-device-restore");
  for (const auto& [k, v] : client_env()) o.env[k] = v;
  o.unset_env = {"PULSE_SERVER", "PULSE_SINK", "PULSE_SOURCE", "DISPLAY"};
  daemon_ = std::make_unique<ChildProcess>(o);

  bool up = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && daemon_->running()) {
    if (fs::exists(dir_ / "run" / "pulse" / "native") && pactl("info").find("Server Name") != std::string::npos) {
      up = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  if (up && !sinks_.empty()) pactl("set-default-sink " + sinks_.front().name);
  return up;
}

bool PulseDaemon::restart() {
  daemon_.reset();  // killed by its id; its socket and pid files stay behind, as after a crash
  ready_ = start();
  return ready_;
}

void PulseDaemon::pause() const {
  if (daemon_) daemon_->signal(SIGSTOP);
}

void PulseDaemon::resume() const {
  if (daemon_) daemon_->signal(SIGCONT);
}

PulseDaemon::~PulseDaemon() {
  daemon_.reset();  // ends it by its id
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string PulseDaemon::why() const { return daemon_ ? daemon_->output() : "not started"; }

std::map<std::string, std::string> PulseDaemon::client_env() const {
  return {{"XDG_RUNTIME_DIR", (dir_ / "run").string()},
          {"HOME", (dir_ / "home").string()},
          {"PULSE_SERVER", "unix:" + (dir_ / "run" / "pulse" / "native").string()}};
}

std::string PulseDaemon::pactl(const std::string& args) const {
  std::string command = "env -u PULSE_SINK -u PULSE_SOURCE";
  for (const auto& [k, v] : client_env()) command += " " + k + "='" + v + "'";
  command += " pactl " + args + " 2>&1";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    std::array<char, 4096> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), p)) out += chunk.data();
    pclose(p);
  }
  return out;
}

int PulseDaemon::source_outputs() const {
  const auto text = pactl("list short source-outputs");
  int lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

TonePlayer::TonePlayer(const PulseDaemon& daemon, const std::string& sink, int channels, double hz,
                       std::chrono::milliseconds buffer)
    : hz_(hz) {
  const auto server = daemon.client_env().at("PULSE_SERVER");
  thread_ = std::thread([this, server, sink, channels, buffer] { run(server, sink, channels, buffer); });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!started_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
}

TonePlayer::~TonePlayer() {
  stop_ = true;
  thread_.join();
}

std::chrono::steady_clock::time_point TonePlayer::set_frequency(double hz) {
  const auto generation = generation_.load() + 1;
  hz_ = hz;
  generation_ = generation;
  while (ok_ && written_generation_ < generation) std::this_thread::sleep_for(100us);
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(onset_ns_.load()));
}

void TonePlayer::run(const std::string& server, const std::string& sink, int channels,
                     std::chrono::milliseconds buffer) {
  constexpr std::size_t CHUNK = 240;  // 5 ms
  const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, static_cast<std::uint8_t>(channels)};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(buffer.count() * 48 * channels * 4);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  pa_simple* s = pa_simple_new(server.substr(5).empty() ? nullptr : server.c_str(), "vt-test-tone", PA_STREAM_PLAYBACK,
                               sink.c_str(), "test tone", &format, nullptr, &attr, &error);
  ok_ = s != nullptr;
  if (!s) std::fprintf(stderr, "tone player: %s\n", pa_strerror(error));
  started_ = true;
  if (!s) return;
  std::vector<float> chunk(CHUNK * static_cast<std::size_t>(channels));
  double phase = 0;
  while (!stop_) {
    const auto generation = generation_.load();
    const double hz = hz_;
    for (std::size_t f = 0; f < CHUNK; ++f) {
      const float v = hz > 0 ? static_cast<float>(0.5 * std::sin(phase)) : 0.0f;
      phase += 2 * M_PI * hz / 48000.0;
      for (int c = 0; c < channels; ++c) chunk[f * channels + c] = v;
    }
    phase = std::fmod(phase, 2 * M_PI);
    const pa_usec_t latency = pa_simple_get_latency(s, &error);
    const auto written_at = std::chrono::steady_clock::now();
    if (pa_simple_write(s, chunk.data(), chunk.size() * sizeof(float), &error) < 0) break;
    if (generation != written_generation_) {
      onset_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      (written_at + std::chrono::microseconds(latency)).time_since_epoch())
                      .count();
      written_generation_ = generation;
    }
  }
  ok_ = false;
  pa_simple_free(s);
}

}  // namespace vt::test
