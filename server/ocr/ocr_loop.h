#pragma once

#include "platform/screen_grabber.h"
#include "server/ocr/ocr_services.h"
#include "server/state/ocr_settings.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <functional>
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
// ends); it never returns otherwise and never throws. The reading of the
// region and the translations are the server's one SharedOcr (kept in
// `settings` for the loops, made on `pool` by the first of them), so any
// number of loops costs about what one does; each loop sends a text that
// differs from the one it last handled to its own connection. Cancellation
// ends it at once, also while a read or translation is under way: that work
// goes on for the other loops. The work uses `grabber` and `services`'
// engine and translator, so these must outlive `pool`'s work; `settings` are
// read on the event-loop thread. Its results go out through `send` (the
// connection's queue), which is false when the message could not be queued.
// `pauses` exist for tests; the server uses the defaults (the active pause is
// also how long a read or a failed translation is shared with later cycles of
// other loops).
using ResultSender = std::function<bool(std::string)>;
boost::asio::awaitable<void> ocr_loop(OcrSettings& settings, const OcrServices& services,
                                      platform::ScreenGrabber* grabber, ResultSender send,
                                      boost::asio::thread_pool& pool, std::ostream& log, OcrPauses pauses = {});

// The first `count` code points of UTF-8 `text` (a broken sequence counts
// as one byte each).
std::string first_code_points(std::string_view text, std::size_t count);

}  // namespace vt::server
