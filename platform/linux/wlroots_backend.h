#pragma once

#include "platform/input.h"

#include <string>

namespace vt::platform {

// The input of a Wayland desktop without a remote-desktop interface: the
// uinput pointer and keyboard, else XTest (which reaches XWayland's windows
// only), else none. `described` gets what the start-up line says of it,
// with why and how to fix it when uinput is not used.
InputControllers make_wlroots_input(std::string& described);

}  // namespace vt::platform
