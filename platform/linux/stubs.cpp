// Platform parts that this build does not provide yet. Each factory fails
// with a text that says so, which start-up logs as the feature's failure.

#include "platform/gamepad.h"

#include <stdexcept>

namespace vt::platform {

std::unique_ptr<VirtualGamepad> make_virtual_gamepad() {
  throw std::runtime_error("virtual gamepad support is not part of this build");
}

}  // namespace vt::platform
