#include "launcher/port_check.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace vt::launcher {
namespace {

using Clock = std::chrono::steady_clock;

// Closes a descriptor on every way out.
struct Descriptor {
  int fd;
  explicit Descriptor(int f) : fd(f) {}
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
};

// Whether binding `port` fails because it is taken; binding as the server
// does (address reuse on, so connections closing on the port do not count).
bool port_taken(std::uint16_t port) {
  const Descriptor s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return false;
  const int on = 1;
  setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  return bind(s.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
}

// Waits for `events` on `fd` until `deadline`.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// The whole answer to GET /api/health on 127.0.0.1:`port`; empty on failure.
std::string ask_health(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const Descriptor s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS || !wait_for(s.fd, POLLOUT, deadline)) return {};
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return {};
  }
  const std::string request =
      "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  if (send(s.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return {};
  std::string answer;
  char chunk[4096];
  while (answer.size() < 64 * 1024 && wait_for(s.fd, POLLIN, deadline)) {
    const ssize_t n = recv(s.fd, chunk, sizeof chunk, 0);
    if (n == 0) return answer;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return {};
    }
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  return answer;
}

// The socket inode of a listening TCP socket on `port` (IPv4 or IPv6), from
// /proc/net/tcp{,6}; 0 when none is seen.
unsigned long listening_inode(std::uint16_t port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;  // 0A: LISTEN
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port && inode != 0) return inode;
    }
  }
  return 0;
}

// The process holding socket `inode` open, among those this user may look into.
std::optional<pid_t> owner_of(unsigned long inode) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<pid_t> found;
  while (!found) {
    const dirent* entry = readdir(proc);
    if (!entry) break;
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    const std::string fd_dir = std::string("/proc/") + entry->d_name + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    if (!fds) continue;
    while (const dirent* fd = readdir(fds)) {
      char target[64];
      const std::string link = fd_dir + "/" + fd->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (wanted == target) {
        found = static_cast<pid_t>(pid);
        break;
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return found;
}

std::string program_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

bool is_health_answer(std::string_view response) {
  const auto line_end = response.find("\r\n");
  if (line_end == std::string_view::npos) return false;
  const auto status_line = response.substr(0, line_end);
  if (!status_line.starts_with("HTTP/1.") || status_line.find(" 200") == std::string_view::npos) return false;
  const auto body_start = response.find("\r\n\r\n");
  if (body_start == std::string_view::npos) return false;
  const auto body = response.substr(body_start + 4);
  return body.starts_with("{") && body.find("\"status\":\"ok\"") != std::string_view::npos;
}

std::string health_consent(std::string_view response) {
  constexpr std::string_view key = "\"consent\":\"";
  const auto body_start = response.find("\r\n\r\n");
  if (body_start == std::string_view::npos) return {};
  const auto at = response.find(key, body_start);
  if (at == std::string_view::npos) return {};
  const auto start = at + key.size();
  const auto end = response.find('"', start);
  if (end == std::string_view::npos || end - start > 32) return {};
  return std::string(response.substr(start, end - start));
}

PortCheck check_port(std::uint16_t port, std::chrono::milliseconds answer_limit) {
  PortCheck check;
  if (!port_taken(port)) return check;
  check.state = is_health_answer(ask_health(port, answer_limit)) ? PortState::server_running : PortState::other_program;
  try {
    if (const auto inode = listening_inode(port)) check.pid = owner_of(inode);
  } catch (const std::exception&) {
    // An unreadable table costs only the name.
  }
  if (check.pid) check.program = program_of(*check.pid);
  return check;
}

}  // namespace vt::launcher
