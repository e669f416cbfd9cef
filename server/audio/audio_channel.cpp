#include "server/audio/audio_channel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace vt::server {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

namespace {

static_assert(std::endian::native == std::endian::little, "the wire carries the machine's own little-endian floats");

// Unsent bytes the kernel may hold for this socket: with the pending bound,
// what a stalled client leaves queued at the server stays near 100 ms.
constexpr int NOTSENT_LOW_WATER = 16 * 1024;

using Block = std::vector<std::uint8_t>;

// What one connection shares between its handler (event-loop thread) and
// its capture thread. The capture thread reaches the loop only through
// hand_over()/log_line(), which do nothing once the connection has ended.
class AudioConnection : public std::enable_shared_from_this<AudioConnection> {
 public:
  AudioConnection(asio::any_io_executor loop, WebSocket& ws, std::ostream& log) : loop_(loop), ws_(&ws), log_(log) {}

  std::atomic<bool> stop{false};

  // Any thread. Schedules a send of `block` on the event-loop thread.
  void hand_over(Block block) {
    std::lock_guard lock(link_mutex_);
    if (!linked_) return;
    asio::post(loop_, [self = shared_from_this(), block = std::move(block)]() mutable { self->enqueue(std::move(block)); });
  }

  // Any thread. The log lives on the event-loop thread; `trace`, when
  // given, follows the line on standard error.
  void log_line(std::string line, std::string trace = {}) {
    std::lock_guard lock(link_mutex_);
    if (!linked_) return;
    asio::post(loop_, [self = shared_from_this(), line = std::move(line), trace = std::move(trace)] {
      self->log_ << line << std::endl;
      if (!trace.empty()) std::cerr << trace << std::flush;
    });
  }

  // Event-loop thread, when the connection has ended: no hand-over after
  // this reaches the loop, and nothing pending is sent.
  void end() {
    stop = true;
    {
      std::lock_guard lock(link_mutex_);
      linked_ = false;
    }
    pending_.clear();
  }

  // Event-loop thread: a write in flight still uses the socket.
  bool writing() const { return writing_; }
  // Event-loop thread: after this the connection never touches the socket.
  void release_socket() { ws_ = nullptr; }

 private:
  void enqueue(Block block) {
    if (!ws_ || stop) return;
    pending_.push_back(std::move(block));
    while (pending_.size() > AUDIO_PENDING_BLOCKS) pending_.pop_front();
    if (!writing_) write_next();
  }

  void write_next() {
    if (!ws_ || stop || pending_.empty()) return;
    in_flight_ = std::move(pending_.front());
    pending_.pop_front();
    writing_ = true;
    ws_->binary(true);
    ws_->async_write(asio::buffer(in_flight_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      // A failed send is dropped; the read side notices the end of the connection.
      if (!ec) self->write_next();
    });
  }

  asio::any_io_executor loop_;
  WebSocket* ws_;
  std::ostream& log_;
  std::mutex link_mutex_;
  bool linked_ = true;
  std::deque<Block> pending_;
  Block in_flight_;
  bool writing_ = false;
};

void audio_capture_thread(std::shared_ptr<AudioConnection> connection, std::shared_ptr<platform::AudioSource> source) {
  std::unique_ptr<platform::AudioRecorder> recorder;  // closed on every way out
  const char* stage = "listing the devices";
  try {
    const auto speaker = source->default_speaker();
    const auto devices = source->all_microphones(true);
    const auto device = choose_loopback(speaker, devices);
    if (!device) {
      connection->log_line("Error: Could not find loopback for " + speaker.name);
      return;
    }
    connection->log_line("Capturing Audio from: " + device->name);
    stage = "opening the recorder";
    recorder = source->open_recorder(*device, SAMPLE_RATE);
    stage = "recording";
    std::vector<float> samples;
    for (;;) {
      recorder->record(BLOCK_SIZE, samples);
      if (connection->stop) break;
      Block bytes(samples.size() * sizeof(float));
      std::memcpy(bytes.data(), samples.data(), bytes.size());
      connection->hand_over(std::move(bytes));
    }
    recorder.reset();
  } catch (const std::exception& e) {
    recorder.reset();
    connection->log_line(std::string("Audio Capture Error: ") + e.what(),
                         std::string("  in audio_capture_thread, while ") + stage + ": " + e.what() + "\n");
  }
}

bool is_disconnect(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == beast::error::timeout;
}

}  // namespace

std::optional<platform::AudioDevice> choose_loopback(const platform::AudioDevice& speaker,
                                                     const std::vector<platform::AudioDevice>& devices) {
  for (const auto& d : devices) {
    if (d.id == speaker.id) return d;
  }
  for (const auto& d : devices) {
    if (d.name == speaker.name) return d;
  }
  return std::nullopt;
}

namespace {

// Ends the connection's link to the loop on every way out of the handler,
// also when the event loop itself is torn down around it.
struct EndOnExit {
  std::shared_ptr<AudioConnection>& connection;
  ~EndOnExit() {
    if (!connection) return;
    connection->end();
    connection->release_socket();
  }
};

}  // namespace

asio::awaitable<void> audio_websocket(std::shared_ptr<platform::AudioSource> source, WebSocket& ws, std::ostream& log) {
  std::shared_ptr<AudioConnection> connection;
  const EndOnExit end_on_exit{connection};
  try {
    ws.read_message_max(AUDIO_CLIENT_MESSAGE_LIMIT);
    // A listener sends nothing, so without pings (which browsers answer on
    // their own) the idle limit would end every stream after a few minutes.
    websocket::stream_base::timeout timeouts{};
    ws.get_option(timeouts);
    timeouts.keep_alive_pings = true;
    ws.set_option(timeouts);
    setsockopt(beast::get_lowest_layer(ws).socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT,
               &NOTSENT_LOW_WATER, sizeof NOTSENT_LOW_WATER);
    log << "Audio Client Connected" << std::endl;
    connection = std::make_shared<AudioConnection>(co_await asio::this_coro::executor, ws, log);
    // Detached: a capture thread never keeps the process alive at exit.
    std::thread(audio_capture_thread, connection, std::move(source)).detach();

    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      const auto [ec, size] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (!ec) continue;  // text or binary, the content changes nothing
      if (is_disconnect(ec)) log << "Audio Client Disconnected" << std::endl;
      break;
    }
    connection->end();
    if (connection->writing()) {
      // The connection is over; a write still in flight is cut short.
      beast::get_lowest_layer(ws).cancel();
      asio::steady_timer tick(co_await asio::this_coro::executor);
      for (int i = 0; i < 200 && connection->writing(); ++i) {
        tick.expires_after(5ms);
        co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
  } catch (const std::exception& e) {
    log << "Audio connection failed: " << e.what() << std::endl;
  } catch (...) {
  }
}

}  // namespace vt::server
