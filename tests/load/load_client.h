#pragma once

// Light clients and process probes for the load and fault tests: thousands
// of connections from one test process, each a plain blocking socket.

#include "tests/support/proc_status.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace vt::test {

using namespace std::chrono_literals;

// A connected TCP socket to 127.0.0.1:port; closed with the object.
class Socket {
 public:
  explicit Socket(std::uint16_t port = 8000);
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int fd() const { return fd_; }
  bool send_all(const std::string& bytes);
  // Appends what arrives within `timeout` to `out`; false when the peer
  // closed (or reset) the connection and nothing more can come.
  bool receive_some(std::string& out, std::chrono::milliseconds timeout);
  // True when the server ended the connection within `timeout`.
  bool closed_by_peer(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

// A WebSocket client speaking raw frames, so that a test can send what a
// browser never would (undefined close codes, bad UTF-8, huge frames).
class RawWebSocket {
 public:
  explicit RawWebSocket(const std::string& target = "/ws", std::uint16_t port = 8000);
  // True when the server answered the upgrade with 101.
  bool open() const { return open_; }
  bool send_frame(int opcode, const std::string& payload);
  bool send_text(const std::string& text) { return send_frame(0x1, text); }
  bool send_close(int code);
  // The close code of the server's close frame, 0 for a close frame without
  // one, -1 when the connection ended without a close frame, nothing when
  // the connection is still open after `timeout`.
  std::optional<int> wait_close(std::chrono::milliseconds timeout);
  Socket& socket() { return socket_; }

 private:
  Socket socket_;
  std::string pending_;
  bool open_ = false;
};

// Descriptors the process holds now, from /proc.
int open_descriptors(pid_t pid);
// CPU time (user + system) the process used so far, in seconds.
double cpu_seconds(pid_t pid);

}  // namespace vt::test
