#include "tests/support/net_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <thread>

#include <boost/beast/core/buffers_to_string.hpp>

namespace vt::test {
namespace {

using Clock = std::chrono::steady_clock;

int connect_loopback(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
  return fd;
}

void send_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    off += static_cast<size_t>(n);
  }
}

// Reads more bytes into `buf`; false on EOF or time-out.
bool read_some(int fd, std::string& buf, Clock::time_point deadline, bool& eof) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char tmp[65536];
  const ssize_t n = recv(fd, tmp, sizeof tmp, 0);
  if (n <= 0) {
    eof = true;
    return false;
  }
  buf.append(tmp, static_cast<size_t>(n));
  return true;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

HttpResponse parse_head(const std::string& head) {
  HttpResponse r;
  size_t pos = head.find("\r\n");
  const std::string status_line = head.substr(0, pos);
  const auto sp = status_line.find(' ');
  if (status_line.rfind("HTTP/1.", 0) != 0 || sp == std::string::npos) throw std::runtime_error("bad status line");
  r.status = std::stoi(status_line.substr(sp + 1, 3));
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const size_t next = head.find("\r\n", pos + 2);
    const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      r.headers[lower(line.substr(0, colon))] = value;
    }
    pos = next;
  }
  return r;
}

// Reads up to the blank line; what follows stays in `buf`.
HttpResponse read_head(int fd, std::string& buf, Clock::time_point deadline) {
  bool eof = false;
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!read_some(fd, buf, deadline, eof)) throw std::runtime_error(eof ? "connection closed" : "timed out");
  }
  HttpResponse r = parse_head(buf.substr(0, end + 2));
  buf.erase(0, end + 4);
  return r;
}

std::string request_text(const std::string& method, const std::string& target, const Headers& headers,
                         std::uint16_t port) {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool host = false;
  bool length = false;
  for (const auto& [k, v] : headers) {
    host = host || lower(k) == "host";
    length = length || lower(k) == "content-length";
    req += k + ": " + v + "\r\n";
  }
  if (!host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!length && method == "POST") req += "Content-Length: 0\r\n";
  return req + "Connection: close\r\n\r\n";
}

}  // namespace

HttpResponse http_request(const std::string& method, const std::string& target, const Headers& headers,
                          std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const int fd = connect_loopback(port);
  std::string buf;
  try {
    send_all(fd, request_text(method, target, headers, port));
    HttpResponse r = read_head(fd, buf, deadline);
    bool eof = false;
    if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
      const size_t want = std::stoul(it->second);
      while (buf.size() < want && read_some(fd, buf, deadline, eof)) {
      }
      buf.resize(std::min(buf.size(), want));
    } else {
      while (read_some(fd, buf, deadline, eof)) {
      }
    }
    r.body = buf;
    close(fd);
    return r;
  } catch (...) {
    close(fd);
    throw;
  }
}

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    try {
      close(connect_loopback(port));
      return true;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return false;
}

MjpegClient::MjpegClient(std::uint16_t port, const std::string& target) {
  fd_ = connect_loopback(port);
  send_all(fd_, request_text("GET", target, {}, port));
  head_ = read_head(fd_, buffer_, Clock::now() + 5s);
}

MjpegClient::~MjpegClient() {
  if (fd_ >= 0) close(fd_);
}

bool MjpegClient::fill(Clock::time_point deadline) { return !eof_ && read_some(fd_, buffer_, deadline, eof_); }

std::optional<std::string> MjpegClient::next_part(std::chrono::milliseconds timeout) {
  static const std::string head = "--frame\r\nContent-Type: image/jpeg\r\n\r\n";
  const auto deadline = Clock::now() + timeout;
  while (buffer_.size() < head.size() + 2) {
    if (!fill(deadline)) return std::nullopt;
  }
  if (buffer_.compare(0, head.size(), head) != 0) throw std::runtime_error("part does not start with its header");
  if (static_cast<unsigned char>(buffer_[head.size()]) != 0xFF ||
      static_cast<unsigned char>(buffer_[head.size() + 1]) != 0xD8) {
    throw std::runtime_error("part body is not a JPEG file");
  }
  // The encoder writes no embedded thumbnails, so the first end-of-image
  // marker ends the picture; the part's CR LF follows at once.
  size_t scan = head.size() + 2;
  for (;;) {
    const size_t eoi = buffer_.find("\xFF\xD9", scan);
    if (eoi != std::string::npos && eoi + 4 <= buffer_.size()) {
      if (buffer_.compare(eoi + 2, 2, "\r\n") != 0) throw std::runtime_error("part does not end with CR LF");
      std::string jpeg = buffer_.substr(head.size(), eoi + 2 - head.size());
      buffer_.erase(0, eoi + 4);
      return jpeg;
    }
    if (eoi == std::string::npos) scan = std::max(scan, buffer_.size() > 0 ? buffer_.size() - 1 : 0);
    if (!fill(deadline)) return std::nullopt;
  }
}

bool MjpegClient::ended(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!eof_ && Clock::now() < deadline) {
    buffer_.clear();
    fill(deadline);
  }
  return eof_;
}

struct WsClient::Impl {
  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{io};
  boost::beast::flat_buffer buffer;
  bool closed = false;
};

WsClient::WsClient(const std::string& target, std::uint16_t port, const Headers& headers) : impl_(std::make_unique<Impl>()) {
  namespace ws = boost::beast::websocket;
  boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
  impl_->ws.next_layer().connect(ep);
  // As browsers do: small frames go out at once instead of waiting for the
  // ACK of the one before (the server sends nothing back on /ws).
  impl_->ws.next_layer().set_option(boost::asio::ip::tcp::no_delay(true));
  impl_->ws.set_option(ws::stream_base::decorator([headers](ws::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  impl_->ws.handshake("127.0.0.1:" + std::to_string(port), target);
}

WsClient::~WsClient() {
  boost::system::error_code ec;
  if (!impl_->closed) impl_->ws.next_layer().close(ec);
}

void WsClient::send_text(const std::string& text) {
  impl_->ws.text(true);
  impl_->ws.write(boost::asio::buffer(text));
}

void WsClient::send_binary(const std::string& bytes) {
  impl_->ws.binary(true);
  impl_->ws.write(boost::asio::buffer(bytes));
}

std::optional<std::string> WsClient::read(std::chrono::milliseconds timeout, bool* binary) {
  if (impl_->closed) return std::nullopt;
  boost::system::error_code result = boost::asio::error::would_block;
  impl_->buffer.clear();
  impl_->ws.async_read(impl_->buffer, [&](boost::system::error_code ec, std::size_t) { result = ec; });
  impl_->io.restart();
  impl_->io.run_for(timeout);
  if (result == boost::asio::error::would_block) {
    // Time-out: abandon the read; the connection cannot be used for reading after this.
    boost::system::error_code ignored;
    impl_->ws.next_layer().cancel(ignored);
    impl_->io.restart();
    impl_->io.run();
    impl_->closed = true;
    impl_->ws.next_layer().close(ignored);
    return std::nullopt;
  }
  if (result) {
    impl_->closed = true;
    close_code_ = impl_->ws.reason().code;
    return std::nullopt;
  }
  if (binary != nullptr) *binary = impl_->ws.got_binary();
  return boost::beast::buffers_to_string(impl_->buffer.data());
}

bool WsClient::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!impl_->closed) {
    // Poll the socket first, so that a connection that stays open is left
    // usable: a cancelled WebSocket read would spoil it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{impl_->ws.next_layer().native_handle(), POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    read(std::max(left, std::chrono::milliseconds(2000)));
  }
  return true;
}

bool WsClient::open() const { return !impl_->closed; }

}  // namespace vt::test
