#include "server/control_channel/outbox.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vt::server {
namespace asio = boost::asio;

Outbox::Outbox(boost::beast::websocket::stream<boost::beast::tcp_stream>& ws)
    : ws_(ws), wake_(ws.get_executor(), asio::steady_timer::time_point::max()) {}

bool Outbox::send(std::string text) {
  if (ended_ || queue_.size() >= QUEUE_LIMIT) return false;
  queue_.push_back(std::move(text));
  wake_.cancel();
  return true;
}

void Outbox::send_latest(std::string text) {
  if (ended_) return;
  latest_ = std::move(text);
  wake_.cancel();
}

asio::awaitable<void> Outbox::run() {
  struct EndOnExit {
    Outbox& box;
    ~EndOnExit() {
      box.ended_ = true;
      box.queue_.clear();
      box.latest_.reset();
    }
  } end_on_exit{*this};
  for (;;) {
    if (queue_.empty() && !latest_) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      // A wake is a cancelled wait too; only the connection's end is final.
      const auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
      continue;
    }
    std::string text;
    if (!queue_.empty()) {
      text = std::move(queue_.front());
      queue_.pop_front();
    } else {
      text = std::move(*latest_);
      latest_.reset();
    }
    ws_.text(true);
    const auto [ec, written] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

ReplyChannel reply_channel(const std::shared_ptr<Outbox>& outbox) {
  std::weak_ptr<Outbox> weak = outbox;
  ReplyChannel channel;
  channel.send = [weak](std::string text) {
    if (auto box = weak.lock()) box->send(std::move(text));
  };
  channel.post = [weak, loop = outbox->executor()](std::function<void()> f) {
    asio::post(loop, [weak, f = std::move(f)] {
      if (!weak.expired()) f();
    });
  };
  return channel;
}

}  // namespace vt::server
