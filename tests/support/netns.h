#pragma once

namespace vt::test {

// Moves this process into a network namespace of its own with only a
// loopback interface, so that the fixed server port is private to it.
// False when that is not allowed (not root); tests then share the machine's
// network and must be serialised.
bool enter_private_network();

// Gives this process (and what it starts later) a private /tmp/.X11-unix.
// With a network namespace of its own, its X servers are then out of reach
// of other tests' clients and the other way round, even while one is down:
// X clients fall back from the abstract socket (private to the network
// namespace) to the socket file, where another test's X server that took
// the display number meanwhile would answer. False when not allowed.
bool enter_private_x_sockets();

}  // namespace vt::test
