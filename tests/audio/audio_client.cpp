#include "tests/audio/audio_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <poll.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <stdexcept>

namespace vt::test {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

struct AudioClient::Impl {
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws{io};
  boost::beast::flat_buffer buffer;
};

AudioClient::AudioClient(std::uint16_t port, const Headers& headers, int receive_buffer)
    : impl_(std::make_unique<Impl>()) {
  auto& socket = impl_->ws.next_layer();
  socket.open(asio::ip::tcp::v4());
  if (receive_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  impl_->ws.handshake("127.0.0.1:" + std::to_string(port), "/ws/audio");
}

AudioClient::~AudioClient() { drop(); }

bool AudioClient::heard_within(std::chrono::milliseconds timeout) {
  if (closed_) return false;
  if (impl_->ws.next_layer().available() > 0) return true;
  pollfd p{impl_->ws.next_layer().native_handle(), POLLIN, 0};
  return poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

std::optional<std::string> AudioClient::next_block(std::chrono::milliseconds timeout) {
  if (closed_ || !heard_within(timeout)) return std::nullopt;
  impl_->buffer.clear();
  boost::system::error_code ec;
  impl_->ws.read(impl_->buffer, ec);
  if (ec) {
    closed_ = true;
    close_code_ = impl_->ws.reason().code;
    return std::nullopt;
  }
  if (!impl_->ws.got_binary()) throw std::runtime_error("the audio channel sent a text message");
  return boost::beast::buffers_to_string(impl_->buffer.data());
}

void AudioClient::send_text(const std::string& text) {
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text));
}

void AudioClient::send_binary(const std::string& bytes) {
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(bytes));
}

void AudioClient::close() {
  if (closed_) return;
  boost::system::error_code ec;
  impl_->ws.close(websocket::close_code::normal, ec);
  // Read until the server's close answer; audio blocks still on their way are skipped.
  while (!ec) {
    impl_->buffer.clear();
    impl_->ws.read(impl_->buffer, ec);
  }
  closed_ = true;
  close_code_ = impl_->ws.reason().code;
}

void AudioClient::drop() {
  boost::system::error_code ignored;
  impl_->ws.next_layer().close(ignored);
  closed_ = true;
}

float sample(const std::string& block, int channels, std::size_t frame, int channel) {
  float v = 0;
  std::memcpy(&v, block.data() + (frame * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channel)) * 4, 4);
  return v;
}

namespace {

void fft(std::vector<std::complex<double>>& a) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const auto w = std::polar(1.0, -2 * M_PI / static_cast<double>(len));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> wk = 1;
      for (std::size_t k = 0; k < len / 2; ++k, wk *= w) {
        const auto u = a[i + k];
        const auto v = a[i + k + len / 2] * wk;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

}  // namespace

double peak_frequency(const std::string& block, int channels, int channel) {
  const std::size_t frames = block.size() / 4 / static_cast<std::size_t>(channels);
  std::size_t n = 1;
  while (n * 2 <= frames) n *= 2;
  std::vector<std::complex<double>> a(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(n));
    a[i] = sample(block, channels, i, channel) * hann;
  }
  fft(a);
  std::size_t best = 0;
  double best_power = 1e-12;
  for (std::size_t k = 1; k < n / 2; ++k) {
    if (std::norm(a[k]) > best_power) {
      best_power = std::norm(a[k]);
      best = k;
    }
  }
  return static_cast<double>(best) * 48000.0 / static_cast<double>(n);
}

std::string without_gaps(const std::string& block, int channels, int channel) {
  constexpr std::size_t GAP = 16;
  const std::size_t frame_bytes = static_cast<std::size_t>(channels) * 4;
  const std::size_t frames = block.size() / frame_bytes;
  std::size_t best_from = 0, best_length = 0, from = 0, zeros = 0;
  const auto part_ends = [&](std::size_t to) {
    if (to > from && to - from > best_length) {
      best_from = from;
      best_length = to - from;
    }
  };
  for (std::size_t f = 0; f < frames; ++f) {
    if (sample(block, channels, f, channel) == 0.0f) {
      if (++zeros == GAP) part_ends(f + 1 - GAP);
    } else {
      if (zeros >= GAP) from = f;
      zeros = 0;
    }
  }
  part_ends(zeros >= GAP ? frames - zeros : frames);
  return block.substr(best_from * frame_bytes, best_length * frame_bytes);
}

double rms(const std::string& block, int channels, int channel) {
  const std::size_t frames = block.size() / 4 / static_cast<std::size_t>(channels);
  double sum = 0;
  for (std::size_t i = 0; i < frames; ++i) sum += std::pow(sample(block, channels, i, channel), 2);
  return frames ? std::sqrt(sum / static_cast<double>(frames)) : 0;
}

}  // namespace vt::test
