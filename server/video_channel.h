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
//   binary: PICTURE_HEAD_BYTES of head, little-endian:
//     u8 kind, u8 flags, u16 zero, u32 id,
//     u32 age in microseconds at sending (since its frame was taken),
//     u16 width, u16 height; then by kind:
//     1 (PICTURE_JPEG): a JPEG file; flags 0.
//     2 (PICTURE_H264_INIT): the init segment (ftyp, moov) of an H.264
//       stream in fragmented MP4; flags 0; the age and size are those of
//       the fragment that follows. A new one starts a new stream or a new
//       size; the fragments after it need it.
//     3 (PICTURE_H264_FRAGMENT): one frame of that stream, a moof and its
//       mdat; flags bit 0 (PICTURE_KEY_FRAME) when it is a key frame.
//     4 (PICTURE_JPEG_STRIPS), to pages that asked for strips: u16 count,
//       u16 zero, then per file u16 top row, u16 rows, u32 length, then
//       the JPEG files one after the other, each to be drawn at its top row
//       of the picture: the strips that differ from what the page was sent
//       last, neighbours joined into one file; flags bit 0 (PICTURE_WHOLE)
//       when every strip of the picture comes (the first picture, a new
//       size or setting, after the page asked).
//   text {"type":"Link","data":{"id":N,"rttMs":..,"kbps":..,"fps":..,
//         "codec":"jpeg"|"h264","scale":..,"quality":..,"setting":"auto"|..,
//         "width":..,"height":..[,"bitrateKbps":..]}}
//     about once a second while nothing is in flight: what the server
//     measures of the link, the setting in use (for H.264 its bitrate,
//     and quality 0), and the heartbeat of a still screen, which gets
//     nothing else.
// Page to server (text):
//   {"type":"Ack","data":{"id":N}} as soon as message N (any binary one, or
//     Link) has arrived;
//   {"type":"Hello","data":{"quality":"auto"|"low"|"medium"|"high",
//     "codecs":["h264"] or [],"prefers":"jpeg" (optional),
//     "strips":true (optional)}}
//     the page's choice, which caps its own picture only, and what it plays:
//     "h264" when it plays fragmented MP4 H.264 through MSE, "prefers"
//     when its engine shows JPEG pictures fresher, "strips" when it takes
//     JPEG pictures as strips (kind 4) rather than as one file (kind 1);
//   {"type":"Quality","data":{"quality":..}} a new choice;
//   {"type":"Codecs","data":{"codecs":[..],"prefers":..}} what it plays
//     now (after MSE failed on it, say);
//   {"type":"KeyFrame","data":{}} a key frame next, after a decode error
//     or a gap; for strips, every strip of the next picture;
//   anything else is ignored, for pages newer than this server.
// Each viewer's codec and setting follow its link (CodecChooser,
// LinkAdapter; for H.264 the bitrate too). Viewers at the same JPEG setting
// share one encode; each H.264 viewer has an encoder of its own. The global
// stream settings are /video_feed's.
// At most two messages of a picture are unacknowledged at once, the second
// only when both arrive within a round trip or 60 ms; the newest picture
// goes, never a queue of them (an H.264 stream encodes only the frames it
// sends). A viewer with a message unacknowledged for ACK_LIMIT gets nothing
// more and is closed (1008).
inline constexpr std::size_t PICTURE_HEAD_BYTES = 16;
inline constexpr std::uint8_t PICTURE_JPEG = 1;
inline constexpr std::uint8_t PICTURE_H264_INIT = 2;
inline constexpr std::uint8_t PICTURE_H264_FRAGMENT = 3;
inline constexpr std::uint8_t PICTURE_JPEG_STRIPS = 4;
inline constexpr std::uint8_t PICTURE_KEY_FRAME = 1;
inline constexpr std::uint8_t PICTURE_WHOLE = 1;
inline constexpr std::size_t STRIP_TABLE_HEAD_BYTES = 4;
inline constexpr std::size_t STRIP_ENTRY_BYTES = 8;
inline constexpr std::chrono::seconds ACK_LIMIT{10};

// Serves one accepted /ws/video connection until it ends; never throws.
boost::asio::awaitable<void> video_websocket(ServerState& state,
                                             boost::beast::websocket::stream<boost::beast::tcp_stream>& ws);

}  // namespace vt::server
