#include "server/video_feed.h"

#include "server/feed/feed_hub.h"
#include "server/control/log_format.h"

#include <boost/asio/as_tuple.hpp>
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

}  // namespace

asio::awaitable<void> video_feed(ServerState& state, boost::beast::tcp_stream& stream) {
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

  std::optional<FeedHub::Use> use = state.feed_hub->open(std::nullopt);
  if (!use) {
    std::cout << "Video feed could not start: the screen grabber refused to start" << std::endl;
    co_return;
  }
  std::uint64_t last_seq = 0;
  for (;;) {
    const FeedEncoder::Result got = co_await state.feed_hub->next(*use, last_seq);
    switch (got.outcome) {
      case FeedEncoder::Outcome::no_frame:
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
