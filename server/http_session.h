#pragma once

#include "server/serve.h"
#include "server/state.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

namespace vt::server {

// One accepted TCP connection: reads requests (bounded in size and time),
// applies the Host and Origin checks, and hands each to its route, to the
// video feed, or to a WebSocket channel. Never throws.
boost::asio::awaitable<void> http_session(ServerState& state, boost::asio::thread_pool& pool, ServeOptions options,
                                          boost::asio::ip::tcp::socket socket);

}  // namespace vt::server
