#pragma once

#include "platform/frame.h"
#include "server/feed/strip_jpeg.h"
#include "server/feed/work_team.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace vt::server {

inline constexpr std::string_view PART_HEAD = "--frame\r\nContent-Type: image/jpeg\r\n\r\n";
inline constexpr std::string_view PART_TAIL = "\r\n";

// One part of /video_feed exactly as it goes on the wire: PART_HEAD, the
// JPEG file, PART_TAIL. Immutable and shared by every feed that sends it.
// The same picture as strips of their own, for pages that draw it strip by
// strip and are sent only the strips that changed.
struct PartBytes {
  std::vector<unsigned char> bytes;
  int width = 0, height = 0;  // of the picture
  std::vector<JpegStrip> strips;  // from the top
  std::string_view jpeg() const {
    return {reinterpret_cast<const char*>(bytes.data()) + PART_HEAD.size(),
            bytes.size() - PART_HEAD.size() - PART_TAIL.size()};
  }
};

struct VideoFragment;

// The part made for one published frame: a JPEG part, or for an H.264
// stream the frame's fragment.
struct FeedPart {
  std::uint64_t seq = 0;  // the frame's
  std::shared_ptr<const PartBytes> bytes;
  std::shared_ptr<const VideoFragment> fragment;
  // When the encoder took the frame from the grabber, a few milliseconds
  // after its capture: what the age of a shown picture is counted from.
  std::chrono::steady_clock::time_point taken{};
};

// Makes the parts of one stream setting from frames: each frame is marked,
// scaled and encoded once, and a frame that shows what the one before showed
// (the screen republished unchanged, the pointer where it was, the same
// settings) gets the very same bytes again. The settings are read for each
// frame, so a change applies from the next one.
//
// Thread-safety: one caller at a time; the settings may change meanwhile.
class FeedEncoder {
 public:
  // `team` splits each frame's resize and JPEG between a few threads;
  // without one a part is made on the calling thread alone.
  FeedEncoder(const std::atomic<double>& scale, const std::atomic<int>& quality,
              std::shared_ptr<WorkTeam> team = nullptr);
  ~FeedEncoder();
  FeedEncoder(const FeedEncoder&) = delete;
  FeedEncoder& operator=(const FeedEncoder&) = delete;

  enum class Outcome {
    part,      // `part` is the frame's part
    no_frame,  // nothing newer came; ask again (given by the hub, never by encode)
    dropped,   // the encoder refused this frame; `part.seq` says which
    failed,    // the scale gives no usable size: the feed must end
  };
  struct Result {
    Outcome outcome = Outcome::no_frame;
    FeedPart part;
  };

  // The part of `frame` (not null). Takes the frame so that it can let it go
  // as soon as the scaled picture is its own: the frame may show one of the
  // grabber's few capture buffers.
  Result encode(platform::FramePtr frame, std::chrono::steady_clock::time_point taken);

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

  const std::atomic<double>& scale_;
  const std::atomic<int>& quality_;
  const std::shared_ptr<WorkTeam> team_;

  std::unique_ptr<Work> work_;
  std::optional<Made> made_;
  FeedPart last_;
};

}  // namespace vt::server
