#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vt::test {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One request on a fresh connection to 127.0.0.1:port. Adds Host unless
// given. Throws std::runtime_error on connection failure or time-out.
HttpResponse http_request(const std::string& method, const std::string& target, const Headers& headers = {},
                          std::uint16_t port = 8000, std::chrono::milliseconds timeout = 5s);

// Waits until something accepts connections on 127.0.0.1:port.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout);

// A viewer of /video_feed that reads the multipart stream part by part and
// checks every byte of its framing.
class MjpegClient {
 public:
  explicit MjpegClient(std::uint16_t port = 8000, const std::string& target = "/video_feed");
  MjpegClient(const MjpegClient&) = delete;
  MjpegClient& operator=(const MjpegClient&) = delete;
  ~MjpegClient();

  // The answer's status line and headers (read on construction).
  const HttpResponse& head() const { return head_; }
  // The JPEG bytes of the next part, or nothing when none arrived in time or
  // the stream ended. Throws std::runtime_error when the framing is wrong.
  std::optional<std::string> next_part(std::chrono::milliseconds timeout = 5s);
  // True when the server closed the stream (waits up to `timeout`).
  bool ended(std::chrono::milliseconds timeout);
  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  bool eof_ = false;
  std::string buffer_;
  HttpResponse head_;
};

// A WebSocket client on 127.0.0.1:port with time-limited reads.
class WsClient {
 public:
  explicit WsClient(const std::string& target = "/ws", std::uint16_t port = 8000, const Headers& headers = {});
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;
  ~WsClient();

  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  // The next message, or nothing on time-out or when the connection ended.
  std::optional<std::string> read(std::chrono::milliseconds timeout, bool* binary = nullptr);
  // Waits for the server to end the connection; true when it did. The close
  // code the server sent (0 when none) is kept in close_code().
  bool wait_closed(std::chrono::milliseconds timeout);
  int close_code() const { return close_code_; }
  bool open() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int close_code_ = 0;
};

}  // namespace vt::test
