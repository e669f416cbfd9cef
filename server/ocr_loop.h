#pragma once

#include "server/state.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <iostream>

namespace vt::server {

constexpr std::chrono::milliseconds OCR_IDLE_PAUSE{500};
constexpr std::chrono::milliseconds OCR_ACTIVE_PAUSE{1500};

// The OCR loop of one control connection, on the event-loop thread. Logs
// "OCR Loop Started", then cycles until it is cancelled (per-operation
// cancellation, as the control channel's `||` does when the receive loop
// ends); it never returns otherwise and never throws. It may write to `ws`
// only while it runs, so the caller closes `ws` after it has returned.
boost::asio::awaitable<void> ocr_loop(ServerState& state,
                                      boost::beast::websocket::stream<boost::beast::tcp_stream>& ws,
                                      boost::asio::thread_pool& pool, std::ostream& log);

}  // namespace vt::server
