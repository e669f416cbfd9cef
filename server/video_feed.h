#pragma once

#include "platform/input.h"
#include "server/state.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <opencv2/core/mat.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace vt::server {

// The answer head of /video_feed: no length, the body ends with the connection.
inline constexpr std::string_view FEED_HEAD =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: multipart/x-mixed-replace; boundary=frame\r\n"
    "Cache-Control: no-store\r\n"
    "Connection: close\r\n"
    "\r\n";
inline constexpr std::string_view PART_HEAD = "--frame\r\nContent-Type: image/jpeg\r\n\r\n";
inline constexpr std::string_view PART_TAIL = "\r\n";

// The size a w×h frame is scaled to: each side times `scale` in double
// precision, truncated toward zero. Nothing when a side is not finite, below
// 1 pixel, or beyond what an image can hold.
std::optional<cv::Size> scaled_size(int width, int height, double scale);

// The cursor marker is drawn only when the pointer lies on the frame.
bool marker_visible(platform::Point cursor, int width, int height);

// A white disc of radius 5 with a black outline, centred on `cursor`.
void draw_cursor_marker(cv::Mat& frame, platform::Point cursor);

// What one feed keeps from frame to frame, so that a picture costs no fresh
// allocations: the frame in hand, its scaled copy, and the JPEG of the part.
// `made` describes what `jpeg` shows, so that a republished unchanged screen
// with the pointer where it was is answered with the same part.
struct FeedBuffers {
  cv::Mat frame;
  cv::Mat scaled;
  std::vector<unsigned char> jpeg;
  struct Made {
    std::uint64_t content = 0;
    platform::Point cursor;
    double scale = 0;
    int quality = 0;
    bool operator==(const Made&) const = default;
  };
  std::optional<Made> made;
};

// One frame taken through marker, scaling and encoding.
struct FeedStep {
  enum class Kind { no_frame, dropped, part, failed } kind = Kind::no_frame;
  std::uint64_t seq = 0;
};

// Takes the newest frame after `last_seq` and makes its JPEG in
// `buffers.jpeg` with the current stream settings. Blocking; runs on a
// worker-pool thread. `failed` means the feed must end (a scale that gives no
// usable size, or an error on the way).
FeedStep produce_feed_step(ServerState& state, std::uint64_t last_seq, FeedBuffers& buffers);

// Streams /video_feed on `stream` until the viewer goes away or a frame fails.
// Runs on the event loop; every frame is made on `pool`, and the next frame
// is asked for only once the previous part has been written.
boost::asio::awaitable<void> video_feed(ServerState& state, boost::asio::thread_pool& pool,
                                        boost::beast::tcp_stream& stream);

}  // namespace vt::server
