#pragma once

#include "tests/support/net_client.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vt::test {

// A /ws/audio listener on 127.0.0.1 that can also stay silent: it reads only
// when asked, so the server meets a client that has stopped reading.
class AudioClient {
 public:
  // `receive_buffer` > 0 caps the client's own socket buffer (bytes), so
  // that what a stalled client finds waiting is what the server kept.
  explicit AudioClient(std::uint16_t port = 8000, const Headers& headers = {}, int receive_buffer = 0);
  AudioClient(const AudioClient&) = delete;
  AudioClient& operator=(const AudioClient&) = delete;
  ~AudioClient();

  // The next binary message, or nothing when none began within `timeout`
  // or the connection ended (then closed() is true).
  std::optional<std::string> next_block(std::chrono::milliseconds timeout = 2000ms);
  // True when any bytes (a message or a close) arrive within `timeout`; reads nothing.
  bool heard_within(std::chrono::milliseconds timeout);
  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  // Sends a close frame and waits for the server's answer.
  void close();
  // Drops the TCP connection without a close frame.
  void drop();
  bool closed() const { return closed_; }
  int close_code() const { return close_code_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool closed_ = false;
  int close_code_ = 0;
};

// Channel c of frame f of a block of `channels` interleaved little-endian floats.
float sample(const std::string& block, int channels, std::size_t frame, int channel);

// Frequency in Hz of the strongest component of channel `channel` (of
// `channels`) in `block`, by FFT at 48000 frames per second; 0 for silence.
double peak_frequency(const std::string& block, int channels, int channel = 0);

// The longest part of `block` (whole frames of `channels`) in which channel
// `channel` has no gap of silence: 16 or more zero samples in a row, as a sink
// plays while its player has nothing queued.
std::string without_gaps(const std::string& block, int channels, int channel = 0);

// Root mean square of channel `channel` in `block`.
double rms(const std::string& block, int channels, int channel = 0);

}  // namespace vt::test
