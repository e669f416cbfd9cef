#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <thread>

namespace vt::test {

// A WebSocket server in the test's own process, on an ephemeral loopback
// port, as the server runs a channel after its HTTP upgrade: one event-loop
// thread accepts each connection, applies `prepare` (limits, timeouts),
// completes the handshake and awaits `session` on it. It counts the sessions
// that have returned. stop(), or the destructor, stops the loop and joins its
// thread; whatever `session` uses must outlive that.
class WsTestServer {
 public:
  using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  using Session = std::function<boost::asio::awaitable<void>(WebSocket&)>;
  using Prepare = std::function<void(WebSocket&)>;

  explicit WsTestServer(Session session, Prepare prepare = {});
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;
  ~WsTestServer();

  void stop();

  std::uint16_t port() const;
  int ended() const { return ended_.load(); }
  // True once `count` sessions have returned, false when `timeout` passed first.
  bool wait_ended(int count, std::chrono::milliseconds timeout) const;

  // Runs `f` on the event-loop thread, where the sessions' state lives, and
  // gives its result.
  template <class F>
  auto on_loop(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return result.get();
  }

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

  Session session_;
  Prepare prepare_;
  boost::asio::io_context io_{1};
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<int> ended_{0};
  std::thread thread_;
};

}  // namespace vt::test
