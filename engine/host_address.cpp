#include "engine/host_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vt {

std::string discover_host_address(bool socket_failure_throws) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (socket_failure_throws) throw std::system_error(errno, std::generic_category(), "socket");
    return "127.0.0.1";
  }
  std::string answer = "127.0.0.1";
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(1);
  target.sin_addr.s_addr = htonl(0x0AFFFFFF);  // 10.255.255.255
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) {
      answer = text;
    }
  }
  close(fd);
  return answer;
}

}  // namespace vt
