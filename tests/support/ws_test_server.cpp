#include "tests/support/ws_test_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vt::test {

namespace asio = boost::asio;
using asio::ip::tcp;

WsTestServer::WsTestServer(Session session, Prepare prepare)
    : session_(std::move(session)),
      prepare_(std::move(prepare)),
      acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

WsTestServer::~WsTestServer() { stop(); }

void WsTestServer::stop() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

std::uint16_t WsTestServer::port() const { return acceptor_.local_endpoint().port(); }

bool WsTestServer::wait_ended(int count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (ended_.load() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ended_.load() >= count;
}

asio::awaitable<void> WsTestServer::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> WsTestServer::serve(tcp::socket socket) {
  WebSocket ws(boost::beast::tcp_stream(std::move(socket)));
  if (prepare_) prepare_(ws);
  auto [ec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  co_await session_(ws);
  ended_.fetch_add(1);
}

}  // namespace vt::test
