#include "server/ocr/ocr_loop.h"

#include "server/ocr/ocr_crop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace vt::server {
namespace asio = boost::asio;
using WebSocketStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

namespace {

// Thrown inside the loop when its connection has ended; not an error.
struct LoopCancelled {};

bool cycle_is_active(const OcrSettings& settings, const OcrServices& services) {
  return settings.OCR_ENABLED && settings.OCR_RECT.has_value() && services.OCR_ENGINE != nullptr;
}

asio::awaitable<void> throw_if_cancelled() {
  const auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw LoopCancelled{};
}

// Runs `f` on the pool and waits for it on the event loop. Cancellation
// stops the wait at once (LoopCancelled); the job still runs to its end
// and its result is dropped on the event loop, which owns the job's record
// through the shared pointer.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(asio::thread_pool& pool, F f) {
  using Result = std::invoke_result_t<F&>;
  struct Job {
    explicit Job(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;
    std::optional<Result> value;
    std::exception_ptr error;
    bool done = false;
  };
  auto job = std::make_shared<Job>(co_await asio::this_coro::executor);
  asio::post(pool, [job, f = std::move(f)]() mutable {
    std::optional<Result> value;
    std::exception_ptr error;
    try {
      value.emplace(f());
    } catch (...) {
      error = std::current_exception();
    }
    asio::post(job->wake.get_executor(), [job, value = std::move(value), error]() mutable {
      job->value = std::move(value);
      job->error = error;
      job->done = true;
      job->wake.cancel();
    });
  });
  co_await job->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!job->done) throw LoopCancelled{};
  co_await throw_if_cancelled();
  if (job->error) std::rethrow_exception(job->error);
  co_return std::move(*job->value);
}

OcrRegion region_of(const OcrRect& rect) {
  return {rect[0].value, rect[1].value, rect[2].value, rect[3].value};
}

// Steps of one active cycle: crop, recognise, compare and store, translate,
// send. Errors reach the caller; LoopCancelled when the connection ended.
asio::awaitable<void> active_cycle(OcrSettings& settings, const OcrServices& services,
                                   platform::ScreenGrabber* grabber, WebSocketStream& ws, asio::thread_pool& pool,
                                   std::ostream& log) {
  const OcrRegion region = region_of(*settings.OCR_RECT);
  if (grabber == nullptr) throw std::runtime_error("no screen grabber");
  // The jobs are named before they are awaited: g++ 12 destroys a lambda
  // temporary inside a co_await expression twice.
  auto crop = [grabber, region] {
    auto bmp = ocr_screenshot_crop(*grabber, region);
    return bmp ? std::make_shared<const std::vector<std::uint8_t>>(std::move(*bmp)) : nullptr;
  };
  const std::shared_ptr<const std::vector<std::uint8_t>> bmp = co_await on_pool(pool, std::move(crop));
  if (!bmp || bmp->empty()) co_return;

  platform::OcrEngine* engine = services.OCR_ENGINE.get();
  auto recognise = [engine, bmp] { return engine->recognize(*bmp); };
  const std::string text = co_await on_pool(pool, std::move(recognise));
  if (text.empty()) co_return;
  // Compare and store without a wait between them, so that of several
  // loops only the first to see a new text takes it.
  if (text == settings.OCR_LAST_TEXT) co_return;
  settings.OCR_LAST_TEXT = text;

  platform::Translator* translator = services.TRANSLATOR.get();
  if (translator == nullptr) throw std::runtime_error("no translation client");
  auto translate = [translator, text] { return translator->translate(text); };
  const std::string translated = co_await on_pool(pool, std::move(translate));

  nlohmann::ordered_json message;
  message["type"] = "OCRResult";
  message["original"] = text;
  message["translated"] = translated;
  // Both texts come from outside (the screen, the service): bytes that are
  // not UTF-8 become U+FFFD rather than failing the send.
  const std::string payload = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  ws.text(true);
  const auto sent = co_await ws.async_write(asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
  co_await throw_if_cancelled();
  if (const auto ec = std::get<0>(sent)) throw std::runtime_error("the result could not be sent: " + ec.message());
  log << "[OCR] Sent: " << first_code_points(translated, 50) << "..." << std::endl;
}

}  // namespace

std::string first_code_points(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    if (i + len > text.size()) len = 1;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    }
    i += len;
  }
  return std::string(text.substr(0, i));
}

asio::awaitable<void> ocr_loop(OcrSettings& settings, const OcrServices& services, platform::ScreenGrabber* grabber,
                               WebSocketStream& ws, asio::thread_pool& pool, std::ostream& log, OcrPauses pauses) {
  log << "OCR Loop Started" << std::endl;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    // Each cycle decides afresh, so a settings change applies from the next.
    auto length = pauses.idle;
    if (cycle_is_active(settings, services)) {
      length = pauses.active;
      try {
        co_await active_cycle(settings, services, grabber, ws, pool, log);
      } catch (const LoopCancelled&) {
        co_return;
      } catch (const std::exception& e) {
        log << "[OCR] Error: " << e.what() << std::endl;
      } catch (...) {
        log << "[OCR] Error: unknown failure" << std::endl;
      }
    }
    pause.expires_after(length);
    const auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // cancelled: the connection has ended
  }
}

}  // namespace vt::server
