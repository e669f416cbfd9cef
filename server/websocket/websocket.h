#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace vt::server {

// The server's WebSocket over plain TCP, as the HTTP session accepts it and
// hands it to the endpoint of its path.
using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

}  // namespace vt::server
