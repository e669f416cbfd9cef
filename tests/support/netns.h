#pragma once

namespace vt::test {

// Moves this process into a network namespace of its own with only a
// loopback interface, so that the fixed server port is private to it.
// False when that is not allowed (not root); tests then share the machine's
// network and must be serialised.
bool enter_private_network();

}  // namespace vt::test
