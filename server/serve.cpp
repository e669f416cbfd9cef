#include "server/serve.h"

#include "server/http_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace vt::server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, ServerState& state, asio::thread_pool& pool,
                                  ServeOptions options) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;  // a connection that failed before it was accepted
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(acceptor.get_executor(), http_session(state, pool, options, std::move(socket)),
                   [](const std::exception_ptr&) {});
  }
}

}  // namespace

void serve(ServerState& state, const ServeOptions& options) {
  asio::io_context io{1};
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(asio::ip::address_v4::any(), PORT);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);  // throws when the port is taken
  acceptor.listen(asio::socket_base::max_listen_connections);

  // Feeds already run side by side on the pool; OpenCV's own worker threads
  // would only compete with them (and spin between frames).
  cv::setNumThreads(1);
  asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) io.stop();
  });
  asio::co_spawn(io, accept_loop(acceptor, state, pool, options), asio::detached);
  io.run();

  // Serving has ended. Worker jobs finish within one frame wait; should
  // anything hang, the process still exits promptly with success.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::fflush(stdout);
    std::_Exit(0);
  }).detach();
  pool.stop();
  pool.join();
}

}  // namespace vt::server
