#pragma once

#include "server/state.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace vt::server {

using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// The control channel of one accepted /ws connection, on the event-loop
// thread. Returns when the connection has ended, for whatever reason; never
// throws. `pool` runs blocking work (the OCR crops, recognitions, translations).
boost::asio::awaitable<void> websocket_endpoint(ServerState& state, WebSocket& ws, boost::asio::thread_pool& pool);

}  // namespace vt::server
