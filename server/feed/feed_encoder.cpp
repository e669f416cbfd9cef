#include "server/feed/feed_encoder.h"

#include "server/feed/cv_picture.h"
#include "server/feed/feed_picture.h"
#include "server/feed/strip_jpeg.h"

#include <opencv2/imgproc.hpp>

#include <cstring>

namespace vt::server {

// What the encoder keeps from frame to frame, so that a part costs no fresh
// allocations: the scaled (or marked) picture and the strip encoders.
struct FeedEncoder::Work {
  explicit Work(std::shared_ptr<WorkTeam> team) : jpeg(std::move(team)) {}
  cv::Mat picture;
  StripJpeg jpeg;
  std::size_t expected = 0;  // the size of the last JPEG, and some: the next is about as large
};

FeedEncoder::FeedEncoder(const std::atomic<double>& scale, const std::atomic<int>& quality,
                         std::shared_ptr<WorkTeam> team)
    : scale_(scale), quality_(quality), team_(std::move(team)) {}

FeedEncoder::~FeedEncoder() = default;

FeedEncoder::Result FeedEncoder::encode(platform::FramePtr frame, std::chrono::steady_clock::time_point taken) {
  Result result;
  result.part.seq = frame->seq;
  result.part.taken = taken;
  if (frame->width < 1 || frame->height < 1) {
    result.outcome = Outcome::dropped;
    return result;
  }
  if (last_.bytes && last_.seq == frame->seq) return {Outcome::part, last_};
  // Off the frame (or unknown) the pointer draws nothing, wherever it is.
  const platform::Point cursor{frame->pointer_x, frame->pointer_y};
  const bool marker = frame->pointer_known && marker_visible(cursor, frame->width, frame->height);
  const double scale = scale_.load(std::memory_order_relaxed);
  const int quality = quality_.load(std::memory_order_relaxed);
  const Made made{frame->content, marker, marker ? cursor.x : 0, marker ? cursor.y : 0, scale, quality};
  if (made_ == made && last_.bytes) {
    // The screen republished unchanged, with the pointer where it was.
    result.outcome = Outcome::part;
    result.part.bytes = last_.bytes;
    last_ = result.part;
    return result;
  }
  made_.reset();
  const auto size = encoded_size(frame->width, frame->height, scale);
  if (!size) {
    result.outcome = Outcome::failed;
    return result;
  }
  try {
    if (!work_) work_ = std::make_unique<Work>(team_);
    Work& work = *work_;

    // The frame is shared and read-only; the marker goes on the picture made
    // from it, after scaling, which looks as a marker drawn before scaling
    // would within the marker's own pixels.
    const cv::Mat source(frame->height, frame->width, CV_8UC4, const_cast<std::uint8_t*>(frame->pixels),
                         frame->stride);
    const cv::Mat* picture = &source;
    if (size->width != frame->width || size->height != frame->height) {
      cv::resize(source, work.picture, cv_size(*size), 0, 0, cv::INTER_LINEAR);
      picture = &work.picture;
    } else if (marker) {
      source.copyTo(work.picture);
      picture = &work.picture;
    }
    const int frame_width = frame->width;
    const int frame_height = frame->height;
    // The frame shows one of the grabber's few capture buffers: once the
    // picture is a copy of our own, the next capture may have it back.
    if (picture == &work.picture) frame.reset();
    if (marker) {
      try {
        draw_scaled_cursor_marker(picture_view(work.picture), cursor, frame_width, frame_height);
      } catch (const cv::Exception&) {
        // Drawn or not, the frame goes on.
      }
    }

    auto bytes = std::make_shared<PartBytes>();
    bytes->width = picture->cols;
    bytes->height = picture->rows;
    bytes->bytes.resize(PART_HEAD.size());
    bytes->bytes.reserve(PART_HEAD.size() + work.expected + PART_TAIL.size());
    std::memcpy(bytes->bytes.data(), PART_HEAD.data(), PART_HEAD.size());
    // The encoder takes qualities from 0 to 100 only; beyond, the nearest is
    // what any JPEG encoder would use.
    if (!work.jpeg.encode(picture->data, picture->cols, picture->rows, picture->step, quality, bytes->bytes,
                          &bytes->strips)) {
      result.outcome = Outcome::dropped;
      return result;
    }
    work.expected = bytes->bytes.size() - PART_HEAD.size() + 1024;
    bytes->bytes.insert(bytes->bytes.end(), PART_TAIL.begin(), PART_TAIL.end());
    made_ = made;
    result.outcome = Outcome::part;
    result.part.bytes = std::move(bytes);
    last_ = result.part;
  } catch (const std::exception&) {
    // Out of memory for an enlargement, say: this feed cannot go on.
    result.outcome = Outcome::failed;
  }
  return result;
}

}  // namespace vt::server
