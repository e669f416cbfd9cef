#include "server/http_session.h"

#include "server/audio_channel.h"
#include "server/control_channel.h"
#include "server/host_address.h"
#include "server/host_refusal.h"
#include "server/request_guard.h"
#include "server/routes.h"
#include "server/video_feed.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include <iostream>

namespace vt::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t HEADER_LIMIT = 8 * 1024;
constexpr std::size_t BODY_LIMIT = 64 * 1024;
constexpr std::size_t CONTROL_MESSAGE_LIMIT = 64 * 1024;
constexpr auto REQUEST_TIMEOUT = 10s;
constexpr auto WRITE_TIMEOUT = 30s;

void log_request(const ServeOptions& options, const asio::ip::tcp::endpoint& peer, const Request& req, unsigned status) {
  if (!options.http_log) return;
  std::cout << peer.address().to_string() << ':' << peer.port() << " - \"" << req.method_string() << ' '
            << req.target() << " HTTP/" << req.version() / 10 << '.' << req.version() % 10 << "\" " << status
            << std::endl;
}

Response forbidden(const Request& req) {
  Response res{http::status::forbidden, req.version()};
  res.set(http::field::content_type, "application/json");
  res.keep_alive(false);
  res.body() = R"({"detail":"Forbidden"})";
  res.prepare_payload();
  return res;
}

// The address to name on the refusal page; a failing lookup costs the page its link, not the answer.
std::string pc_address() {
  try {
    return get_ip();
  } catch (const std::exception&) {
    return "127.0.0.1";
  }
}

asio::awaitable<void> run_websocket(ServerState& state, asio::thread_pool& pool, beast::tcp_stream stream,
                                    const Request& req, const std::string& path) {
  stream.expires_never();
  WebSocket ws(std::move(stream));
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.handshake_timeout = REQUEST_TIMEOUT;
  ws.set_option(timeouts);
  ws.read_message_max(CONTROL_MESSAGE_LIMIT);
  auto [ec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  if (path == "/ws") co_await websocket_endpoint(state, ws, pool);
  if (path == "/ws/audio") co_await audio_websocket(state, ws);
}

}  // namespace

asio::awaitable<void> http_session(ServerState& state, asio::thread_pool& pool, ServeOptions options,
                                   asio::ip::tcp::socket socket) {
  try {
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(HEADER_LIMIT);
      parser.body_limit(BODY_LIMIT);
      stream.expires_after(REQUEST_TIMEOUT);
      auto [read_ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (read_ec) break;  // closed, timed out, or too large: the connection ends
      Request req = parser.release();
      const std::string path = request_path(req.target());
      const auto host = req[http::field::host];
      const auto origin = req.find(http::field::origin);
      const bool origin_ok = origin_allowed(origin == req.end() ? "" : origin->value(), origin != req.end(), host);
      const bool upgrade = websocket::is_upgrade(req);

      Response res;
      const bool host_ok = host_allowed(host, machine_host_name(), allowed_host_names());
      if (!host_ok || ((upgrade || req.method() == http::verb::post) && !origin_ok)) {
        res = !host_ok && !upgrade && wants_refusal_page(req) ? refusal_page(req, pc_address(), machine_host_name())
                                                              : forbidden(req);
      } else if (upgrade && (path == "/ws" || path == "/ws/audio")) {
        log_request(options, peer, req, 101);
        co_await run_websocket(state, pool, std::move(stream), req, path);
        co_return;
      } else if (!upgrade && path == "/video_feed" && req.method() == http::verb::get) {
        log_request(options, peer, req, 200);
        co_await video_feed(state, pool, stream);
        break;
      } else {
        res = handle_request(state, req);
      }
      log_request(options, peer, req, res.result_int());
      const bool keep_alive = res.keep_alive();
      stream.expires_after(WRITE_TIMEOUT);
      auto [write_ec, w] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (write_ec || !keep_alive) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  } catch (const std::exception& e) {
    std::cerr << "connection failed: " << e.what() << std::endl;
  }
}

}  // namespace vt::server
