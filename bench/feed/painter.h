#pragma once

#include "bench/support/proc_stats.h"

#include <opencv2/core/mat.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vt::bench {

// The corner of the desktop that changes: a clock text and a strip of 16
// black or white blocks that spell a 16-bit code, one new code per paint.
struct Patch {
  static constexpr int x = 1340;
  static constexpr int y = 1000;
  static constexpr int clock_width = 220;
  static constexpr int bits = 16;
  static constexpr int bit_width = 20;
  static constexpr int height = 40;
  static constexpr int width = clock_width + bits * bit_width;
};

// Reads the code of the patch from a decoded grey frame of a `screen_width`
// wide screen (any scale). Nothing when a block is neither clearly black nor
// clearly white.
std::optional<std::uint16_t> read_patch_code(const cv::Mat& grey, int screen_width);

// Paints the desktop picture on the root window once, then changes the patch
// from a thread of its own. All members are for one controlling thread.
class Painter {
 public:
  enum class Mode { still, steady, sparse };

  Painter(const std::string& display, const cv::Mat& desktop_bgr);
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;
  ~Painter();

  // steady: a new code every `period`; sparse: one every 100 to 200 ms at
  // random; still: nothing changes.
  void set_mode(Mode mode, std::chrono::microseconds period = std::chrono::microseconds(8000));

  // When the code was painted (just before its request was sent).
  std::optional<Clock::time_point> painted_at(std::uint16_t code) const;
  std::uint64_t paints() const { return paints_.load(); }
  // CPU time of the painting thread so far.
  double thread_cpu_seconds() const;

 private:
  struct X;
  void run();
  void paint_patch(std::uint16_t code);

  std::unique_ptr<X> x_;
  Clock::time_point start_ = Clock::now();
  std::array<std::atomic<std::int64_t>, 65536> painted_ns_{};
  std::atomic<std::uint64_t> paints_{0};

  std::mutex mutex_;
  std::condition_variable changed_;
  Mode mode_ = Mode::still;
  std::chrono::microseconds period_{8000};
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace vt::bench
