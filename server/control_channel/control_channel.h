#pragma once

#include "server/control/input_messages.h"
#include "server/ocr/ocr_services.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <iostream>

namespace vt::server {

using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// The control channel of one accepted /ws connection, on the event-loop
// thread. Returns when the connection has ended, for whatever reason; never
// throws. `pool` runs blocking work (the OCR crops, recognitions, translations).
//
// Every text frame is one JSON message, handled to the end before the next
// frame is read; it acts on `targets`. The connection's OCR loop runs beside
// it, with `ocr` and the grabber of the targets' devices, and is cancelled,
// and waited for, when the connection ends. A message that cannot be handled
// ends its connection with a close frame:
//   1003 (unknown data)    a binary frame; the channel carries text only;
//   1007 (bad payload)     text that is not a JSON object, or a malformed
//                          field (MalformedMessage);
//   1011 (internal error)  an injection, screen-size or gamepad call failed.
// The server's read limits fail a connection with Beast's own codes (1009 for
// a message over the size limit, 1007 for text that is not UTF-8).
boost::asio::awaitable<void> websocket_endpoint(ControlTargets targets, const OcrServices& ocr, WebSocket& ws,
                                                boost::asio::thread_pool& pool);

// The same, with the log lines going to `log` instead of standard output.
boost::asio::awaitable<void> websocket_endpoint(ControlTargets targets, const OcrServices& ocr, WebSocket& ws,
                                                boost::asio::thread_pool& pool, std::ostream& log);

}  // namespace vt::server
