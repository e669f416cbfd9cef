#pragma once

#include "server/control/replies.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace vt::server {

// The messages that one control connection sends to its client, written one
// at a time by run(). A client that reads slowly costs a bounded queue, not
// memory without end: beyond QUEUE_LIMIT waiting messages a new one is
// dropped, and a newer state replaces the one still waiting. Event-loop
// thread only.
class Outbox {
 public:
  static constexpr std::size_t QUEUE_LIMIT = 16;

  explicit Outbox(boost::beast::websocket::stream<boost::beast::tcp_stream>& ws);

  // Queues a text message; false (and nothing queued) when QUEUE_LIMIT
  // messages are waiting, or writing has ended.
  bool send(std::string text);
  // The latest of a state that only matters as it is now (the pointer): it
  // replaces the one not written yet, and is written after the queue.
  void send_latest(std::string text);

  // Writes until it is cancelled or a write fails; the caller closes the
  // stream after it has returned.
  boost::asio::awaitable<void> run();

  boost::asio::any_io_executor executor() { return wake_.get_executor(); }

 private:
  boost::beast::websocket::stream<boost::beast::tcp_stream>& ws_;
  std::deque<std::string> queue_;
  std::optional<std::string> latest_;
  boost::asio::steady_timer wake_;
  bool ended_ = false;
};

// The answered messages' way back to the client of `outbox`: sends and
// posts do nothing once the outbox has gone with its connection.
ReplyChannel reply_channel(const std::shared_ptr<Outbox>& outbox);

}  // namespace vt::server
