#include "server/video_feed.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <climits>
#include <cmath>

namespace vt::server {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
constexpr std::size_t NOTSENT_LOW_WATER = 64 * 1024;
}  // namespace

std::optional<cv::Size> scaled_size(int width, int height, double scale) {
  const double w = static_cast<double>(width) * scale;
  const double h = static_cast<double>(height) * scale;
  if (!std::isfinite(w) || !std::isfinite(h)) return std::nullopt;
  const double tw = std::trunc(w);
  const double th = std::trunc(h);
  if (tw < 1 || th < 1 || tw > INT_MAX || th > INT_MAX) return std::nullopt;
  return cv::Size(static_cast<int>(tw), static_cast<int>(th));
}

bool marker_visible(platform::Point cursor, int width, int height) {
  return cursor.x >= 0 && cursor.x < width && cursor.y >= 0 && cursor.y < height;
}

void draw_cursor_marker(cv::Mat& frame, platform::Point cursor) {
  const cv::Point centre(cursor.x, cursor.y);
  cv::circle(frame, centre, 5, cv::Scalar(255, 255, 255), cv::FILLED);
  cv::circle(frame, centre, 5, cv::Scalar(0, 0, 0), 1);
}

FeedStep produce_feed_step(ServerState& state, std::uint64_t last_seq, FeedBuffers& buffers) {
  FeedStep step;
  cv::Mat& frame = buffers.frame;
  platform::FrameStamp stamp;
  if (state.camera->latest_frame(last_seq, frame, stamp) != platform::GrabStatus::ok || frame.empty()) return step;
  step.seq = stamp.seq;
  try {
    // Off the frame (or unknown) the pointer draws nothing, wherever it is.
    platform::Point cursor{-1, -1};
    try {
      cursor = state.mouse->position();
      if (!marker_visible(cursor, frame.cols, frame.rows)) cursor = {-1, -1};
    } catch (const std::exception&) {
      // The frame goes on without its marker.
    }
    const double scale = state.SCALE_FACTOR.load(std::memory_order_relaxed);
    const int quality = state.JPEG_QUALITY.load(std::memory_order_relaxed);
    const FeedBuffers::Made made{stamp.content, cursor, scale, quality};
    if (buffers.made == made) {
      step.kind = FeedStep::Kind::part;
      return step;
    }
    buffers.made.reset();
    if (cursor.x >= 0) {
      try {
        draw_cursor_marker(frame, cursor);
      } catch (const cv::Exception&) {
        // Drawn or not, the frame goes on.
      }
    }
    const cv::Mat* picture = &frame;
    if (scale != 1.0) {
      const auto size = scaled_size(frame.cols, frame.rows, scale);
      if (!size) {
        step.kind = FeedStep::Kind::failed;
        return step;
      }
      cv::resize(frame, buffers.scaled, *size, 0, 0, cv::INTER_LINEAR);
      picture = &buffers.scaled;
    }
    bool encoded = false;
    try {
      encoded = cv::imencode(".jpg", *picture, buffers.jpeg, {cv::IMWRITE_JPEG_QUALITY, quality});
    } catch (const cv::Exception&) {
      encoded = false;
    }
    step.kind = encoded ? FeedStep::Kind::part : FeedStep::Kind::dropped;
    if (encoded) buffers.made = made;
  } catch (const std::exception&) {
    // An enlargement past what memory holds, say: this feed cannot go on.
    step.kind = FeedStep::Kind::failed;
  }
  return step;
}

namespace {

// Holds one start of the shared grabber and gives it back whatever ends the feed.
class GrabberUse {
 public:
  explicit GrabberUse(platform::ScreenGrabber& grabber) : grabber_(grabber) {}
  GrabberUse(const GrabberUse&) = delete;
  GrabberUse& operator=(const GrabberUse&) = delete;
  ~GrabberUse() { grabber_.stop(); }

 private:
  platform::ScreenGrabber& grabber_;
};

}  // namespace

asio::awaitable<void> video_feed(ServerState& state, asio::thread_pool& pool, boost::beast::tcp_stream& stream) {
  stream.expires_never();
  // A part counts as handed over once the kernel holds little unsent data;
  // otherwise a slow viewer's socket buffer would queue seconds of old frames.
  const int lowat = static_cast<int>(NOTSENT_LOW_WATER);
  setsockopt(stream.socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
  auto [head_ec, head_n] =
      co_await asio::async_write(stream, asio::buffer(FEED_HEAD.data(), FEED_HEAD.size()), asio::as_tuple(asio::use_awaitable));
  if (head_ec) co_return;

  if (!state.camera->start(60)) co_return;
  GrabberUse use(*state.camera);

  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::uint64_t last_seq = 0;
  FeedBuffers buffers;  // handed to one pool job at a time, then read here for the write
  for (;;) {
    FeedStep step = co_await asio::co_spawn(
        pool,
        [&state, &buffers, last_seq]() -> asio::awaitable<FeedStep> {
          co_return produce_feed_step(state, last_seq, buffers);
        },
        asio::use_awaitable);
    switch (step.kind) {
      case FeedStep::Kind::no_frame:
        pause.expires_after(1ms);
        co_await pause.async_wait(asio::use_awaitable);
        continue;
      case FeedStep::Kind::failed:
        co_return;
      case FeedStep::Kind::dropped:
        last_seq = step.seq;
        continue;
      case FeedStep::Kind::part:
        last_seq = step.seq;
        break;
    }
    const std::array<asio::const_buffer, 3> part{
        asio::buffer(PART_HEAD.data(), PART_HEAD.size()), asio::buffer(buffers.jpeg),
        asio::buffer(PART_TAIL.data(), PART_TAIL.size())};
    auto [ec, n] = co_await asio::async_write(stream, part, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace vt::server
