#pragma once

#include <string>

namespace vt {

// The PC's LAN IPv4 address as dotted-decimal text: the local address of a UDP
// socket connected towards 10.255.255.255 port 1 (connecting a datagram socket
// sends nothing). "127.0.0.1" when connecting or reading the address fails.
// When no socket can be created at all, `socket_failure_throws` decides:
// true throws std::system_error, false answers "127.0.0.1" too.
std::string discover_host_address(bool socket_failure_throws);

}  // namespace vt
