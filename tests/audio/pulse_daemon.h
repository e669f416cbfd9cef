#pragma once

#include "tests/support/child_process.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vt::test {

struct NullSink {
  std::string name;
  std::string description;
  int channels = 2;
};

// A PulseAudio daemon of the test's own: private runtime directory and home,
// only null sinks (the first is the default) and the native protocol on a
// socket in that directory. Ended by its process id when destroyed.
class PulseDaemon {
 public:
  explicit PulseDaemon(const std::vector<NullSink>& sinks);
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;
  ~PulseDaemon();

  // True once the daemon answers on its socket; else why() says what went wrong.
  bool ready() const { return ready_; }
  std::string why() const;
  // What a client needs in its environment to reach this daemon and no other.
  std::map<std::string, std::string> client_env() const;
  // Runs pactl against this daemon and gives its standard output.
  std::string pactl(const std::string& args) const;
  // Recording streams of clients, as `pactl list short source-outputs` shows them.
  int source_outputs() const;
  pid_t pid() const { return daemon_ ? daemon_->pid() : -1; }

  // Kills the daemon (SIGKILL, as a crash would) and starts a new one on the
  // same socket with the same sinks; false when it does not come up.
  bool restart();
  // SIGSTOP and SIGCONT to the daemon: a sound server that hangs, then goes on.
  void pause() const;
  void resume() const;

 private:
  bool start();

  std::vector<NullSink> sinks_;
  std::filesystem::path dir_;
  std::unique_ptr<ChildProcess> daemon_;
  bool ready_ = false;
};

// Plays a sine of a settable frequency into one sink of a daemon, in small
// chunks, until destroyed. `buffer` is how far ahead of the sink it writes:
// short for a precise onset, longer as a media player does (the sink then
// renders, and its monitor delivers, in larger pieces).
class TonePlayer {
 public:
  TonePlayer(const PulseDaemon& daemon, const std::string& sink, int channels, double hz,
             std::chrono::milliseconds buffer = std::chrono::milliseconds(20));
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;
  ~TonePlayer();

  // From the next chunk on; 0 plays silence. Gives the time at which the
  // first chunk of the new sound should reach the sink (write time plus the
  // playback latency the server reported then).
  std::chrono::steady_clock::time_point set_frequency(double hz);
  bool playing() const { return ok_; }

 private:
  void run(const std::string& server, const std::string& sink, int channels, std::chrono::milliseconds buffer);
  std::atomic<double> hz_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ok_{false};
  std::atomic<bool> started_{false};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> written_generation_{0};
  std::atomic<std::int64_t> onset_ns_{0};
  std::thread thread_;
};

}  // namespace vt::test
