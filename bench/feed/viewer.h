#pragma once

#include "bench/support/proc_stats.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vt::bench {

class Painter;

// Where JPEG parts come from: the server's /video_feed or ffmpeg's output.
class PartStream {
 public:
  virtual ~PartStream() = default;
  // The next JPEG, or nothing when none came within `timeout`. Throws when
  // the stream broke or its framing is wrong.
  virtual std::optional<std::string> next_part(std::chrono::milliseconds timeout) = 0;
  virtual bool ended() const = 0;
};

// /video_feed of 127.0.0.1:port.
std::unique_ptr<PartStream> open_feed(std::uint16_t port);
// ffmpeg's mpjpeg on a pipe (parts with a Content-length header). Takes the fd.
std::unique_ptr<PartStream> pipe_stream(int fd);

// What a viewer got in a time window.
struct WindowStats {
  std::size_t parts = 0;
  double fps = 0;        // from the first to the last arrival in the window
  double mean_kib = 0;
};

// Reads parts as fast as they come on a thread of its own and notes when each
// arrived. With a painter, a second thread decodes parts and reads the
// patch code, for the change-to-client latency.
class Viewer {
 public:
  // `pause` between parts makes a slow viewer (zero: as fast as they come).
  Viewer(std::unique_ptr<PartStream> stream, const Painter* painter, int screen_width,
         std::chrono::milliseconds pause = std::chrono::milliseconds(0));
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;
  ~Viewer();

  WindowStats window(Clock::time_point from, Clock::time_point to) const;
  // Milliseconds from painting a code to the arrival of the first part that
  // showed it, for arrivals in the window.
  std::vector<double> latencies_ms(Clock::time_point from, Clock::time_point to) const;
  std::size_t parts() const;
  // Decoded parts whose patch code could not be read (a check on the latency figures).
  std::size_t unreadable() const;
  std::string error() const;

 private:
  struct Arrival {
    Clock::time_point at;
    std::size_t bytes;
  };
  struct Sample {
    Clock::time_point at;
    double ms;
  };
  void read_loop();
  void decode_loop();

  std::unique_ptr<PartStream> stream_;
  const Painter* painter_;
  int screen_width_;
  std::chrono::milliseconds pause_;
  std::atomic<bool> quit_{false};

  mutable std::mutex mutex_;
  std::condition_variable decode_ready_;
  std::vector<Arrival> arrivals_;
  std::deque<std::pair<Clock::time_point, std::string>> to_decode_;
  std::vector<Sample> latencies_;
  std::size_t undecodable_ = 0;
  std::string error_;

  std::thread reader_;
  std::thread decoder_;
};

}  // namespace vt::bench
