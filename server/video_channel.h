#pragma once

#include "server/server_state.h"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vt::server {

// The page's picture on a WebSocket of its own (/ws/video), paced by the
// page's acknowledgements so that parts never queue in the network.
//
// Server to page:
//   binary: one picture. PICTURE_HEAD_BYTES of head, little-endian:
//     u8 kind (1: a JPEG file), u8 flags (0), u16 zero, u32 id,
//     u32 age in microseconds at sending (since its frame was taken),
//     u16 width, u16 height; then the JPEG file.
//   text {"type":"Link","data":{"id":N,"rttMs":..,"kbps":..,"fps":..,
//         "codec":"jpeg","scale":..,"quality":..,"setting":"auto"|..,
//         "width":..,"height":..}}
//     about once a second while nothing is in flight: what the server
//     measures of the link, the setting in use, and the heartbeat of a
//     still screen, which gets nothing else.
// Page to server (text):
//   {"type":"Ack","data":{"id":N}} as soon as message N (picture or Link)
//     has arrived;
//   {"type":"Hello"|"Quality","data":{"quality":"auto"|"low"|"medium"|"high"}}
//     the page's choice, which caps its own picture only;
//   anything else is ignored, for pages newer than this server.
// Each viewer's setting follows its link (LinkAdapter); viewers at the same
// setting share one encode. The global stream settings are /video_feed's.
// At most two pictures are unacknowledged at once, the second only when both
// arrive within a round trip or 60 ms; the newest picture goes, never a queue
// of them. A viewer with a picture unacknowledged for ACK_LIMIT gets nothing
// more and is closed (1008).
inline constexpr std::size_t PICTURE_HEAD_BYTES = 16;
inline constexpr std::uint8_t PICTURE_JPEG = 1;
inline constexpr std::chrono::seconds ACK_LIMIT{10};

// Serves one accepted /ws/video connection until it ends; never throws.
boost::asio::awaitable<void> video_websocket(ServerState& state,
                                             boost::beast::websocket::stream<boost::beast::tcp_stream>& ws);

}  // namespace vt::server
