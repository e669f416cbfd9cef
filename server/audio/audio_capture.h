#pragma once

#include "platform/audio_source.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace vt::server {

// The format of every capture: frames per second, and frames per block sent.
constexpr int SAMPLE_RATE = 48000;
constexpr int BLOCK_SIZE = 1024;

// The loopback device of `speaker`: the first device with its identifier,
// else the first with its name.
std::optional<platform::AudioDevice> choose_loopback(const platform::AudioDevice& speaker,
                                                     const std::vector<platform::AudioDevice>& devices);

// One recorded block as it goes on the wire: frames × channels 32-bit
// little-endian floats, interleaved by frame. One copy serves every listener.
using AudioBlock = std::vector<std::uint8_t>;

struct AudioCaptureTiming {
  // A running capture that delivers nothing this long has stalled (the sound
  // server was stopped or restarted; a monitor delivers silence otherwise):
  // it is reopened.
  std::chrono::milliseconds stall_limit{1500};
  // The first block of a capture just opened may take longer: a sink that
  // idled renders ahead in blocks of up to 2 s (PulseAudio's null sink, for
  // one), and its monitor's first block comes when the current one ends.
  std::chrono::milliseconds first_block_limit{3000};
  // Between failed attempts to capture: the first pause, doubled up to the longest.
  std::chrono::milliseconds first_retry{250};
  std::chrono::milliseconds longest_retry{2000};
  // A listener that has heard nothing this long while capture keeps failing
  // is ended, so that its page sees the loss and reconnects.
  std::chrono::milliseconds give_up{10000};
};

// Takes the blocks of the capture. Event-loop thread only.
class AudioListener {
 public:
  virtual ~AudioListener() = default;
  virtual void deliver(const std::shared_ptr<const AudioBlock>& block) = 0;
  // Capture has failed for longer than the give-up time since this listener
  // last heard anything.
  virtual void give_up() = 0;
};

// The one capture of the PC's sound behind every /ws/audio connection of an
// event loop, found with boost::asio::use_service on the loop's context. Its
// thread records while at least one listener is added, closes the recorder
// when the last one goes, and reopens a capture that fails or stalls, with
// growing pauses, as long as anyone listens. It reaches the loop only by
// posting; the loop's teardown stops and joins it before any handler is
// destroyed.
//
// Log lines (to the stream given with the first listener): "Capturing Audio
// from: " + device name each time a capture opens; "Error: Could not find
// loopback for " + speaker name, or "Audio Capture Error: " + description
// (with a trace on standard error), once per failure in a run of the same one.
class AudioCapture final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit AudioCapture(boost::asio::execution_context& context);
  ~AudioCapture() override;

  // Event-loop thread. The first call fixes where the capture posts, what it
  // records from, where it logs and its timing; later calls only add.
  // `log` must outlive the loop.
  void add(std::shared_ptr<AudioListener> listener, const boost::asio::any_io_executor& loop,
           std::shared_ptr<platform::AudioSource> source, std::ostream& log, const AudioCaptureTiming& timing);
  // Event-loop thread: `listener` gets nothing more. Harmless for one never added.
  void remove(const AudioListener* listener);

 private:
  struct Entry {
    std::shared_ptr<AudioListener> listener;
    std::chrono::steady_clock::time_point last_heard;
  };
  struct Outcome {
    bool delivered = false;  // at least one block went out
    std::string error;       // empty: no listener left (or stopped)
    std::string trace;
  };

  void shutdown() override;

  // Capture thread.
  void run(std::stop_token stop);
  bool wait_for_listeners(const std::stop_token& stop);
  bool listened();
  Outcome capture_while_listened(const std::stop_token& stop);
  void post_block(std::shared_ptr<const AudioBlock> block);
  void post_log(std::string line, std::string trace);
  void post_give_up_check();

  // Event-loop thread.
  void fan_out(const std::shared_ptr<const AudioBlock>& block);
  void give_up_unheard();

  // Fixed by the first add(), before the thread starts.
  boost::asio::any_io_executor loop_;
  std::shared_ptr<platform::AudioSource> source_;
  std::ostream* log_ = nullptr;
  AudioCaptureTiming timing_;

  std::vector<Entry> listeners_;  // event-loop thread
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::size_t listening_ = 0;        // guarded by mutex_
  std::atomic<int> posted_blocks_{0};  // handed to the loop, not yet fanned out
  std::jthread thread_;
};

}  // namespace vt::server
