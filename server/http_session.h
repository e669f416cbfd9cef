#pragma once

#include "server/pending_headers.h"
#include "server/serve.h"
#include "server/server_state.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

namespace vt::server {

// One accepted TCP connection: reads requests (bounded in size and time),
// applies the Host and Origin checks, and hands each to its route, to the
// video feed, or to a WebSocket channel. While a request is still arriving
// the connection is one of `pending`, which may close it. A failure other
// than an ordinary end of the connection is logged in one line. Never throws.
boost::asio::awaitable<void> http_session(ServerState& state, boost::asio::thread_pool& pool, ServeOptions options,
                                          PendingHeaders& pending, boost::asio::ip::tcp::socket socket);

}  // namespace vt::server
