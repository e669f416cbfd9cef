#include "server/http_session.h"

#include "server/audio/audio_channel.h"
#include "server/control_channel/control_channel.h"
#include "server/control_channel/network_errors.h"
#include "server/host_address.h"
#include "server/host_refusal.h"
#include "server/http/request_guard.h"
#include "server/routes.h"
#include "server/video_feed.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>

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

// Close codes from 5000 up are not defined, yet Beast takes them and would
// echo one back. Such a close is a protocol error: it is answered with 1002
// before Beast's echo, which then fails on the shut socket and ends the
// connection. Only a peer that breaks the protocol gets here (browsers refuse
// to send such codes), so a frame of an OCR result in flight on the same
// connection may be cut; no other connection is touched.
void refuse_undefined_close_codes(WebSocket& ws) {
  ws.control_callback([&ws](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close || ws.reason().code < 5000) return;
    constexpr unsigned char protocol_error[] = {0x88, 0x02, 0x03, 0xEA};  // FIN + close, 2 bytes, 1002
    auto& socket = beast::get_lowest_layer(ws).socket();
    (void)::send(socket.native_handle(), protocol_error, sizeof protocol_error, MSG_DONTWAIT | MSG_NOSIGNAL);
    boost::system::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  });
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
  refuse_undefined_close_codes(ws);
  auto [ec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    log_network_error(std::cout, "WebSocket handshake", ec);
    co_return;
  }
  if (path == "/ws") co_await websocket_endpoint(state.control_targets(), state.ocr_services, ws, pool);
  if (path == "/ws/audio") co_await audio_websocket(state.audio, ws, std::cout);
}

}  // namespace

asio::awaitable<void> http_session(ServerState& state, asio::thread_pool& pool, ServeOptions options,
                                   PendingHeaders& pending, asio::ip::tcp::socket socket) {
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
      auto waiting = pending.add(stream);
      auto [read_ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      waiting = {};
      if (read_ec) {
        // Closed, timed out, too large or malformed: the connection ends. An
        // idle keep-alive connection that times out before a new request is
        // an ordinary end.
        if (!(read_ec == beast::error::timeout && !parser.got_some())) log_network_error(std::cout, "read", read_ec);
        break;
      }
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
      log_network_error(std::cout, "write", write_ec);
      if (write_ec || !keep_alive) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  } catch (const std::exception& e) {
    std::cerr << "connection failed: " << e.what() << std::endl;
  }
}

}  // namespace vt::server
