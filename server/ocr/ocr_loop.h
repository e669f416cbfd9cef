#pragma once

#include "platform/screen_grabber.h"
#include "server/ocr/ocr_services.h"
#include "server/state/ocr_settings.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <iostream>
#include <string>
#include <string_view>

namespace vt::server {

constexpr std::chrono::milliseconds OCR_IDLE_PAUSE{500};
constexpr std::chrono::milliseconds OCR_ACTIVE_PAUSE{1500};

struct OcrPauses {
  std::chrono::milliseconds idle = OCR_IDLE_PAUSE;
  std::chrono::milliseconds active = OCR_ACTIVE_PAUSE;
};

// The OCR loop of one control connection, on the event-loop thread. Logs
// "OCR Loop Started", then cycles until it is cancelled (per-operation
// cancellation, as the control channel's `||` does when the receive loop
// ends); it never returns otherwise and never throws. Cancellation ends it
// at once, also while a crop, recognition or translation is out on `pool`:
// that job runs to its end and its result is dropped. The jobs use
// `grabber` and `services`' engine and translator, so these must outlive
// `pool`'s work; `settings` are read, and its last text written, on the
// event-loop thread. It writes to `ws` only while it runs, so the caller closes `ws`
// after it has returned. `pauses` exist for tests; the server uses the
// defaults.
boost::asio::awaitable<void> ocr_loop(OcrSettings& settings, const OcrServices& services,
                                      platform::ScreenGrabber* grabber,
                                      boost::beast::websocket::stream<boost::beast::tcp_stream>& ws,
                                      boost::asio::thread_pool& pool, std::ostream& log, OcrPauses pauses = {});

// The first `count` code points of UTF-8 `text` (a broken sequence counts
// as one byte each).
std::string first_code_points(std::string_view text, std::size_t count);

}  // namespace vt::server
