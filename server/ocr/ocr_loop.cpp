#include "server/ocr/ocr_loop.h"

#include "server/control/log_format.h"
#include "server/ocr/ocr_crop.h"
#include "server/ocr/shared_ocr.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <stdexcept>

namespace vt::server {
namespace asio = boost::asio;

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

OcrRegion region_of(const OcrRect& rect) {
  return {rect[0].value, rect[1].value, rect[2].value, rect[3].value};
}

// The server's one SharedOcr, made by the first loop that needs it and kept
// by the loops: it goes with the last of them.
std::shared_ptr<SharedOcr> shared_ocr(OcrSettings& settings, const asio::any_io_executor& loop,
                                      asio::thread_pool& pool) {
  auto shared = settings.shared_work.lock();
  if (!shared) {
    shared = std::make_shared<SharedOcr>(loop, pool);
    settings.shared_work = shared;
  }
  return shared;
}

// Steps of one active cycle: read the region, compare with the text last
// handled on this connection and store, translate, send. Errors reach the
// caller; LoopCancelled when the connection ended.
asio::awaitable<void> active_cycle(const OcrSettings& settings, const OcrServices& services,
                                   platform::ScreenGrabber* grabber, SharedOcr& shared, std::string& last_text,
                                   const ResultSender& send, std::ostream& log, const OcrPauses& pauses) {
  const OcrRegion region = region_of(*settings.OCR_RECT);
  if (grabber == nullptr) throw std::runtime_error("no screen grabber");
  const std::optional<std::string> text = co_await shared.read(*grabber, *services.OCR_ENGINE, region, pauses.active);
  if (!text || text->empty()) co_return;
  // Compare and store without a wait between them.
  if (*text == last_text) co_return;
  last_text = *text;

  platform::Translator* translator = services.TRANSLATOR.get();
  if (translator == nullptr) throw std::runtime_error("no translation client");
  const std::string translated = co_await shared.translate(*translator, *text, pauses.active);

  nlohmann::ordered_json message;
  message["type"] = "OCRResult";
  message["original"] = *text;
  message["translated"] = translated;
  // Both texts come from outside (the screen, the service): bytes that are
  // not UTF-8 become U+FFFD rather than failing the send.
  const std::string payload = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!send(payload)) throw std::runtime_error("the result could not be sent: the client is not reading");
  // The translation is the service's text: escaped like any value from outside.
  log << "[OCR] Sent: " << describe_value(first_code_points(translated, 50)) << "..." << std::endl;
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
                               ResultSender send, asio::thread_pool& pool, std::ostream& log, OcrPauses pauses) {
  log << "OCR Loop Started" << std::endl;
  const auto loop = co_await asio::this_coro::executor;
  const std::shared_ptr<SharedOcr> shared = shared_ocr(settings, loop, pool);
  std::string last_text;  // handled on this connection: sent, or its translation failed
  asio::steady_timer pause(loop);
  for (;;) {
    // Each cycle decides afresh, so a settings change applies from the next.
    auto length = pauses.idle;
    if (cycle_is_active(settings, services)) {
      length = pauses.active;
      try {
        co_await active_cycle(settings, services, grabber, *shared, last_text, send, log, pauses);
      } catch (const LoopCancelled&) {
        co_return;
      } catch (const OcrWaitCancelled&) {
        co_return;
      } catch (const std::exception& e) {
        log << "[OCR] Error: " << describe_value(e.what()) << std::endl;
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
