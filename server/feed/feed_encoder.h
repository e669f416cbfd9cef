#pragma once

#include "platform/screen_grabber.h"
#include "server/feed/work_team.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace vt::server {

inline constexpr std::string_view PART_HEAD = "--frame\r\nContent-Type: image/jpeg\r\n\r\n";
inline constexpr std::string_view PART_TAIL = "\r\n";

// One part of /video_feed exactly as it goes on the wire: PART_HEAD, the
// JPEG file, PART_TAIL. Immutable and shared by every feed that sends it.
struct PartBytes {
  std::vector<unsigned char> bytes;
  std::string_view jpeg() const {
    return {reinterpret_cast<const char*>(bytes.data()) + PART_HEAD.size(),
            bytes.size() - PART_HEAD.size() - PART_TAIL.size()};
  }
};

// The part made for one published frame.
struct FeedPart {
  std::uint64_t seq = 0;  // the frame's
  std::shared_ptr<const PartBytes> bytes;
};

// The one encoder behind every feed. Each frame is marked, scaled and
// encoded once, by the first feed that asks for it, at the stream settings
// in force; every other feed that asks meanwhile waits for that part and
// gets the same bytes. So the part a feed receives is the one it would have
// made itself: the marker where the pointer was for that frame, the
// truncated scaled size, the quality in force.
//
// Thread-safety: next() is called from worker-pool threads, several at once.
class FeedEncoder {
 public:
  // `team` splits each frame's resize and JPEG between a few threads;
  // without one a part is made on the calling thread alone.
  FeedEncoder(platform::ScreenGrabber& grabber, const std::atomic<double>& scale, const std::atomic<int>& quality,
              std::shared_ptr<WorkTeam> team = nullptr);
  ~FeedEncoder();
  FeedEncoder(const FeedEncoder&) = delete;
  FeedEncoder& operator=(const FeedEncoder&) = delete;

  enum class Outcome {
    part,      // `part` is the newest part after the caller's last one
    no_frame,  // nothing newer within about 100 ms; ask again
    dropped,   // the encoder refused this frame; `part.seq` says which
    failed,    // the scale gives no usable size: the feed must end
  };
  struct Result {
    Outcome outcome = Outcome::no_frame;
    FeedPart part;
  };

  // The newest part for a frame after `last_seq`, made now if nobody has.
  // Blocks for at most about 150 ms.
  Result next(std::uint64_t last_seq);

  // Feeds say when they come and go, so that the encoder's buffers are
  // given back once no feed is open.
  void attach();
  void detach();

 private:
  struct Made {
    std::uint64_t content = 0;
    bool marker = false;
    int x = 0, y = 0;
    double scale = 0;
    int quality = 0;
    bool operator==(const Made&) const = default;
  };
  struct Work;

  Result produce(std::uint64_t newer_than);

  platform::ScreenGrabber& grabber_;
  const std::atomic<double>& scale_;
  const std::atomic<int>& quality_;
  const std::shared_ptr<WorkTeam> team_;

  std::mutex mutex_;
  std::condition_variable done_;
  bool busy_ = false;  // a caller is making a part; the others wait for it
  FeedPart last_;
  int feeds_ = 0;

  // The producer's own, used by one caller at a time (busy_).
  std::unique_ptr<Work> work_;
  std::optional<Made> made_;
};

}  // namespace vt::server
