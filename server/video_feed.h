#pragma once

#include "server/server_state.h"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <string_view>

namespace vt::server {

// The answer head of /video_feed: no length, the body ends with the connection.
inline constexpr std::string_view FEED_HEAD =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: multipart/x-mixed-replace; boundary=frame\r\n"
    "Cache-Control: no-store\r\n"
    "Cross-Origin-Resource-Policy: same-origin\r\n"
    "Connection: close\r\n"
    "\r\n";

// A viewer whose connection takes nothing for this long is dropped.
inline constexpr std::chrono::seconds STALLED_VIEWER_LIMIT{30};

// Streams /video_feed on `stream` until the viewer goes away, stalls, or a
// frame fails. Runs on the event loop and waits there for its parts, which
// the feed hub makes at the global stream settings; the next part is asked
// for only once the previous one has been handed over, so a slow viewer gets
// the newest part, never a queue of old ones. What a viewer holds is a
// reference to a shared part and its socket's bounded unsent data.
boost::asio::awaitable<void> video_feed(ServerState& state, boost::beast::tcp_stream& stream);

}  // namespace vt::server
