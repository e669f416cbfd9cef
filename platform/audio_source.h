#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace vt::platform {

// An output or capture device as the sound server names it.
struct AudioDevice {
  std::string id;    // stable identifier; a loopback device carries the id of the output it mirrors
  std::string name;  // what the user sees in the system's sound settings
  std::string capture_address;  // platform's own handle to open it; empty for an output device
};

// What one call of AudioRecorder::record came to.
enum class RecordStatus {
  ok,       // the frames are in `out`
  stalled,  // nothing arrived for the wait limit: the device or sound server has stopped delivering
  stopped,  // the stop token was triggered while waiting
};

// One open capture of one device; closed when destroyed.
//
// Thread-safety: one thread at a time.
class AudioRecorder {
 public:
  virtual ~AudioRecorder() = default;

  // Samples per frame, fixed for the recorder's life (the device's own count).
  virtual int channels() const = 0;

  // Waits until `frames` frames have been captured and puts them into `out`
  // as frames × channels() floats, interleaved by frame, channels in the
  // device's order. A device delivers continuously (silence included), so
  // `wait_limit` without any data means it has stopped: `stalled`, and what
  // was read of the block is dropped. Returns within a few milliseconds of
  // `stop` being triggered. Throws std::runtime_error with a readable text when
  // capture fails (the sound server went away); the recorder is then of no
  // further use.
  virtual RecordStatus record(std::size_t frames, std::vector<float>& out, std::chrono::milliseconds wait_limit,
                              std::stop_token stop) = 0;
};

// The sound system of the PC: its default output and the capture devices,
// the loopback ones among them.
//
// Thread-safety: every member may be called from any thread; each call talks
// to the sound server on its own. Every call may block for up to a few
// seconds (a sound server that has stopped answering) and throws
// std::runtime_error with a readable text when the sound server cannot be
// reached or refuses; it also throws, within a few milliseconds, once `stop`
// is triggered.
class AudioSource {
 public:
  virtual ~AudioSource() = default;

  // The system's default output device.
  virtual AudioDevice default_speaker(std::stop_token stop) = 0;

  // Every capture device in the sound server's order; with `include_loopback`
  // also the devices that deliver what an output device plays.
  virtual std::vector<AudioDevice> all_microphones(bool include_loopback, std::stop_token stop) = 0;

  // Opens `device` (one of all_microphones()) at `sample_rate` frames per
  // second with the device's own channel count and order.
  virtual std::unique_ptr<AudioRecorder> open_recorder(const AudioDevice& device, int sample_rate,
                                                       std::stop_token stop) = 0;
};

// The sound server named by the environment (PULSE_SERVER, or the user's
// runtime directory). Connects nothing yet and never throws: a missing sound
// server shows in the calls.
std::unique_ptr<AudioSource> make_audio_source();

}  // namespace vt::platform
