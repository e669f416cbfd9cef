#include "server/control_channel/control_channel.h"

#include "server/control/input_messages.h"
#include "server/control_channel/network_errors.h"
#include "server/ocr/ocr_loop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <nlohmann/json.hpp>

#include <optional>

namespace vt::server {
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {

// Reads and handles messages until the connection ends. Gives the close
// frame to send when the server ends it, nothing when the peer or the
// network did (Beast has then already answered or torn down the stream).
asio::awaitable<std::optional<websocket::close_reason>> receive_loop(ControlTargets targets, WebSocket& ws,
                                                                     std::ostream& log) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    const auto [ec, size] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Beast has answered a frame over the limit or text that is not UTF-8
      // itself; say why the connection ended, unless it simply ended.
      log_network_error(log, "control channel", ec);
      co_return std::nullopt;
    }
    if (!ws.got_text()) {
      log << "Control connection closed: a binary frame" << std::endl;
      co_return websocket::close_reason(websocket::close_code::unknown_data, "text frames only");
    }
    const auto* text = static_cast<const char*>(buffer.data().data());
    const auto message = nlohmann::json::parse(text, text + size, nullptr, false);
    if (message.is_discarded()) {
      log << "Control connection closed: the message is not JSON" << std::endl;
      co_return websocket::close_reason(websocket::close_code::bad_payload, "not JSON");
    }
    try {
      process_input(targets, message, log);
    } catch (const MalformedMessage& e) {
      log << "Control connection closed: " << e.what() << std::endl;
      co_return websocket::close_reason(websocket::close_code::bad_payload, "malformed message");
    } catch (const std::exception& e) {
      log << "Control connection closed: input failed: " << e.what() << std::endl;
      co_return websocket::close_reason(websocket::close_code::internal_error, "input failed");
    }
  }
}

}  // namespace

asio::awaitable<void> websocket_endpoint(ControlTargets targets, const OcrServices& ocr, WebSocket& ws,
                                         asio::thread_pool& pool, std::ostream& log) {
  using namespace asio::experimental::awaitable_operators;
  try {
    // Whichever side ends first cancels the other and waits for it; the OCR
    // loop only ends by cancellation, so this is the end of the connection.
    auto ending = co_await (receive_loop(targets, ws, log) ||
                                 ocr_loop(targets.ocr, ocr, targets.devices.camera.get(), ws, pool, log));
    if (ending.index() == 0) {
      if (auto& reason = std::get<0>(ending)) {
        // Also bounded by the stream's close timeout.
        co_await ws.async_close(*reason, asio::as_tuple(asio::use_awaitable));
      }
    }
  } catch (const std::exception& e) {
    log << "Control connection failed: " << e.what() << std::endl;
  } catch (...) {
  }
}

asio::awaitable<void> websocket_endpoint(ControlTargets targets, const OcrServices& ocr, WebSocket& ws,
                                         asio::thread_pool& pool) {
  return websocket_endpoint(targets, ocr, ws, pool, std::cout);
}

}  // namespace vt::server
