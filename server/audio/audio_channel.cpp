#include "server/audio/audio_channel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <deque>

namespace vt::server {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// Unsent bytes the kernel may hold for this socket: with the pending bound,
// what a stalled client leaves queued at the server stays near 100 ms.
constexpr int NOTSENT_LOW_WATER = 16 * 1024;

// One listener's sends, on the event-loop thread. Owns the socket: every
// write's completion holds the connection, so the socket lives until the
// last write is done, whoever ended the connection.
class AudioConnection final : public AudioListener, public std::enable_shared_from_this<AudioConnection> {
 public:
  AudioConnection(std::shared_ptr<WebSocket> ws, std::ostream& log) : ws_(std::move(ws)), log_(log) {}

  void deliver(const std::shared_ptr<const AudioBlock>& block) override {
    if (ended_) return;
    pending_.push_back(block);
    while (pending_.size() > AUDIO_PENDING_BLOCKS) pending_.pop_front();
    if (!writing_) write_next();
  }

  void give_up() override {
    if (ended_) return;
    log_ << "Audio: no sound to send, closing the connection" << std::endl;
    gave_up_ = true;
    end();
    if (!writing_) close();
  }

  // The connection is over: nothing more is sent, and a write under way is cut short.
  void end() {
    ended_ = true;
    pending_.clear();
    if (writing_ && !gave_up_) beast::get_lowest_layer(*ws_).cancel();
  }

  bool gave_up() const { return gave_up_; }

 private:
  void write_next() {
    if (pending_.empty()) return;
    in_flight_ = std::move(pending_.front());
    pending_.pop_front();
    writing_ = true;
    ws_->async_write(asio::buffer(*in_flight_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      self->in_flight_.reset();
      if (self->gave_up_) return self->close();
      // A failed send is dropped; the read side notices the end of the connection.
      if (!ec && !self->ended_) self->write_next();
    });
  }

  // The reading side ends with the close handshake that this starts.
  void close() {
    ws_->async_close(websocket::close_reason(static_cast<websocket::close_code>(AUDIO_GIVE_UP_CLOSE_CODE), "no sound from the PC"),
                     [self = shared_from_this()](beast::error_code) {});
  }

  std::shared_ptr<WebSocket> ws_;
  std::ostream& log_;
  std::deque<std::shared_ptr<const AudioBlock>> pending_;
  std::shared_ptr<const AudioBlock> in_flight_;
  bool writing_ = false;
  bool ended_ = false;
  bool gave_up_ = false;
};

bool is_disconnect(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == beast::error::timeout;
}

// Takes the connection off the capture on every way out of the handler,
// also when the event loop itself is torn down around it.
struct Listening {
  AudioCapture& capture;
  std::shared_ptr<AudioConnection> connection;
  ~Listening() {
    capture.remove(connection.get());
    connection->end();
  }
};

}  // namespace

asio::awaitable<void> audio_websocket(std::shared_ptr<platform::AudioSource> source, std::shared_ptr<WebSocket> ws,
                                      std::ostream& log, AudioCaptureTiming timing) {
  try {
    ws->read_message_max(AUDIO_CLIENT_MESSAGE_LIMIT);
    // A listener sends nothing, so without pings (which browsers answer on
    // their own) the idle limit would end every stream after a few minutes.
    websocket::stream_base::timeout timeouts{};
    ws->get_option(timeouts);
    timeouts.keep_alive_pings = true;
    ws->set_option(timeouts);
    ws->binary(true);
    setsockopt(beast::get_lowest_layer(*ws).socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT,
               &NOTSENT_LOW_WATER, sizeof NOTSENT_LOW_WATER);
    log << "Audio Client Connected" << std::endl;
    const auto loop = co_await asio::this_coro::executor;
    auto& capture = asio::use_service<AudioCapture>(asio::query(loop, asio::execution::context));
    const Listening listening{capture, std::make_shared<AudioConnection>(ws, log)};
    capture.add(listening.connection, loop, std::move(source), log, timing);

    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      const auto [ec, size] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (!ec) continue;  // text or binary, the content changes nothing
      if (is_disconnect(ec) && !listening.connection->gave_up()) log << "Audio Client Disconnected" << std::endl;
      break;
    }
  } catch (const std::exception& e) {
    log << "Audio connection failed: " << e.what() << std::endl;
  } catch (...) {
  }
}

}  // namespace vt::server
