#include "server/serve.h"

#include "server/feed/feed_hub.h"
#include "server/http_session.h"
#include "server/pending_headers.h"
#include "server/feed/work_team.h"
#include "server/ocr/shared_ocr.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <cstdint>
#include <iostream>
#include <thread>
#include <unordered_map>
#include <utility>

namespace vt::server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using namespace std::chrono_literals;

// Connections still sending their request; beyond this the oldest is closed.
constexpr std::size_t PENDING_REQUEST_LIMIT = 256;
constexpr auto FIRST_ACCEPT_PAUSE = 50ms;
constexpr auto LONGEST_ACCEPT_PAUSE = 500ms;
// How long open connections get to end after SIGINT or SIGTERM before the
// event loop stops around whatever is left.
constexpr auto SHUTDOWN_GRACE = 400ms;

// The sockets of every connection being served, so that a shutdown can end
// them all: shutting a socket down makes every operation on it complete,
// whichever coroutine owns it by then. Event-loop thread only.
class OpenConnections {
 public:
  std::uint64_t add(int fd) {
    open_.emplace(++last_id_, fd);
    return last_id_;
  }
  // The connection's coroutine has ended (and closed its socket).
  void remove(std::uint64_t id) {
    open_.erase(id);
    if (open_.empty() && on_empty_) std::exchange(on_empty_, {})();
  }
  // Ends every connection; `done` runs once none is left.
  void shut_all(std::function<void()> done) {
    for (const auto& [id, fd] : open_) ::shutdown(fd, SHUT_RDWR);
    if (open_.empty()) {
      done();
    } else {
      on_empty_ = std::move(done);
    }
  }

 private:
  std::unordered_map<std::uint64_t, int> open_;
  std::uint64_t last_id_ = 0;
  std::function<void()> on_empty_;
};

// Launched programs run on, perhaps longer than the server: none may inherit
// a socket (spawning also closes every descriptor above 2 in the child; this
// covers anything else that forks). Asio opens and accepts without
// close-on-exec; spawns happen on this same thread, so nothing can fork
// between the accept and this call.
void close_on_exec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Whether an accept error is the peer's (the connection was gone before it
// was taken) rather than the server's (out of descriptors or memory).
bool peer_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::try_again || ec == asio::error::would_block || ec == asio::error::interrupted;
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, ServerState& state, asio::thread_pool& pool,
                                  ServeOptions options, PendingHeaders& pending, OpenConnections& connections) {
  asio::steady_timer pause(acceptor.get_executor());
  auto pause_for = FIRST_ACCEPT_PAUSE;
  std::size_t failures = 0;  // in the current burst
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec && peer_accept_error(ec)) continue;
    if (ec) {
      // Out of descriptors (or memory): the waiting connection stays queued,
      // so retrying at once would spin. Wait, longer each time, until
      // connections end; one line per burst.
      if (failures++ == 0) {
        std::cout << "Cannot accept connections: " << ec.message() << "; new connections wait" << std::endl;
      }
      pause.expires_after(pause_for);
      auto [timer_ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (timer_ec) co_return;
      pause_for = std::min<std::chrono::milliseconds>(pause_for * 2, LONGEST_ACCEPT_PAUSE);
      continue;
    }
    if (failures > 0) {
      std::cout << "Accepting connections again after " << failures << " failed attempts" << std::endl;
      failures = 0;
      pause_for = FIRST_ACCEPT_PAUSE;
    }
    close_on_exec(socket.native_handle());
    socket.set_option(tcp::no_delay(true), ec);
    const auto id = connections.add(socket.native_handle());
    asio::co_spawn(acceptor.get_executor(), http_session(state, pool, options, pending, std::move(socket)),
                   [&connections, id](const std::exception_ptr&) { connections.remove(id); });
  }
}

}  // namespace

void serve(ServerState& state, const ServeOptions& options) {
  // Before the loop: the sessions' frames, destroyed with it, leave these.
  PendingHeaders pending(PENDING_REQUEST_LIMIT, std::cout);
  OpenConnections connections;
  asio::io_context io{1};
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(asio::ip::address_v4::any(), PORT);
  acceptor.open(endpoint.protocol());
  close_on_exec(acceptor.native_handle());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);  // throws when the port is taken
  acceptor.listen(asio::socket_base::max_listen_connections);

  // Each frame's resize and JPEG are split between a few threads that sleep
  // between frames; OpenCV's own pool would compete with them, and spin.
  if (!state.feed_team) {
    state.feed_team = std::make_shared<WorkTeam>(WorkTeam::default_size());
    run_opencv_on(state.feed_team);
  }
  state.feed_hub = std::make_shared<FeedHub>(*state.devices.camera, state.feed.SCALE_FACTOR, state.feed.JPEG_QUALITY,
                                             state.feed_team);
  // Declared after the loop, so gone before it: the loop's handlers that
  // are left when it stops early still refer to the pool's executor only.
  asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));

  // The end: no new connections, every open one shut, the screen-text work
  // asked to stop; the loop then runs out of work by itself, or is stopped
  // after the grace.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  asio::steady_timer grace(io);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    if (const auto shared = state.ocr.shared_work.lock()) {
      std::cout << "[OCR] Shared work: " << shared->recognitions() << " recognitions, " << shared->translations()
                << " translations" << std::endl;
      shared->stop();
    }
    grace.expires_after(SHUTDOWN_GRACE);
    grace.async_wait([&](const boost::system::error_code& timer_ec) {
      if (!timer_ec) io.stop();
    });
    connections.shut_all([&] { grace.cancel(); });
  });
  asio::co_spawn(io, accept_loop(acceptor, state, pool, options, pending, connections), asio::detached);
  io.run();
  // Before the loop goes: no wake-up is posted to it afterwards.
  state.feed_hub->stop();
  // The pool's jobs under way end within a frame wait, or at once when
  // stopped; what the loop still holds goes with it, after the pool.
  pool.join();
}

}  // namespace vt::server
