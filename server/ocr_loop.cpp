#include "server/ocr_loop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vt::server {
namespace asio = boost::asio;

namespace {

bool cycle_is_active(const ServerState& state) {
  return state.OCR_ENABLED && state.OCR_RECT.has_value() && state.OCR_ENGINE != nullptr;
}

// Crop, recognition, translation and the "OCRResult" send of one active
// cycle. This build has no text recognition (OCR_ENGINE is always null), so
// no cycle is active yet; the screen-text feature brings this step.
asio::awaitable<void> active_cycle(ServerState&, boost::beast::websocket::stream<boost::beast::tcp_stream>&,
                                   asio::thread_pool&, std::ostream&) {
  co_return;
}

}  // namespace

asio::awaitable<void> ocr_loop(ServerState& state, boost::beast::websocket::stream<boost::beast::tcp_stream>& ws,
                               asio::thread_pool& pool, std::ostream& log) {
  log << "OCR Loop Started" << std::endl;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    // Each cycle decides afresh, so a settings change applies from the next.
    auto length = OCR_IDLE_PAUSE;
    if (cycle_is_active(state)) {
      co_await active_cycle(state, ws, pool, log);
      length = OCR_ACTIVE_PAUSE;
    }
    pause.expires_after(length);
    const auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // cancelled: the connection has ended
  }
}

}  // namespace vt::server
