#include "server/control_channel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace vt::server {

boost::asio::awaitable<void> websocket_endpoint(ServerState&, WebSocket& ws, boost::asio::thread_pool&) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    buffer.consume(n);
  }
}

}  // namespace vt::server
