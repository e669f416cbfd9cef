#include "server/video_feed.h"

#include "server/feed/feed_encoder.h"
#include "server/control/log_format.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <iostream>

namespace vt::server {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t NOTSENT_LOW_WATER = 64 * 1024;

// Holds one start of the shared grabber and one place at the encoder, and
// gives both back whatever ends the feed.
class FeedUse {
 public:
  FeedUse(platform::ScreenGrabber& grabber, FeedEncoder& encoder) : grabber_(grabber), encoder_(encoder) {
    encoder_.attach();
  }
  FeedUse(const FeedUse&) = delete;
  FeedUse& operator=(const FeedUse&) = delete;
  ~FeedUse() {
    encoder_.detach();
    grabber_.stop();
  }

 private:
  platform::ScreenGrabber& grabber_;
  FeedEncoder& encoder_;
};

}  // namespace

asio::awaitable<void> video_feed(ServerState& state, asio::thread_pool& pool, boost::beast::tcp_stream& stream) {
  stream.expires_never();
  // A part counts as handed over once the kernel holds little unsent data;
  // otherwise a slow viewer's socket buffer would queue seconds of old frames.
  const int lowat = static_cast<int>(NOTSENT_LOW_WATER);
  setsockopt(stream.socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
  stream.expires_after(STALLED_VIEWER_LIMIT);
  auto [head_ec, head_n] =
      co_await asio::async_write(stream, asio::buffer(FEED_HEAD.data(), FEED_HEAD.size()), asio::as_tuple(asio::use_awaitable));
  if (head_ec) co_return;
  stream.expires_never();

  if (!state.devices.camera->start(60)) {
    std::cout << "Video feed could not start: the screen grabber refused to start" << std::endl;
    co_return;
  }
  // Made on the event-loop thread, the only one that creates feeds.
  if (!state.feed_encoder) {
    state.feed_encoder =
        std::make_shared<FeedEncoder>(*state.devices.camera, state.feed.SCALE_FACTOR, state.feed.JPEG_QUALITY, state.feed_team);
  }
  const std::shared_ptr<FeedEncoder> encoder = state.feed_encoder;
  FeedUse use(*state.devices.camera, *encoder);

  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::uint64_t last_seq = 0;
  for (;;) {
    const FeedEncoder::Result got = co_await asio::co_spawn(
        pool, [&encoder, last_seq]() -> asio::awaitable<FeedEncoder::Result> { co_return encoder->next(last_seq); },
        asio::use_awaitable);
    switch (got.outcome) {
      case FeedEncoder::Outcome::no_frame:
        pause.expires_after(1ms);
        co_await pause.async_wait(asio::use_awaitable);
        continue;
      case FeedEncoder::Outcome::failed:
        std::cout << "Video feed ended: no picture can be made at scale " << format_double(state.feed.SCALE_FACTOR.load())
                  << std::endl;
        co_return;
      case FeedEncoder::Outcome::dropped:
        last_seq = got.part.seq;
        continue;
      case FeedEncoder::Outcome::part:
        last_seq = got.part.seq;
        break;
    }
    // The part is shared: this feed holds a reference while the kernel
    // takes it. A viewer that takes none of it for the limit is dropped.
    stream.expires_after(STALLED_VIEWER_LIMIT);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(got.part.bytes->bytes), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    stream.expires_never();
  }
}

}  // namespace vt::server
