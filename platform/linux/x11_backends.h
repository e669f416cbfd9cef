#pragma once

#include "platform/input.h"
#include "platform/pointer_watcher.h"
#include "platform/screen_grabber.h"

#include <memory>

namespace vt::platform {

// The X11 implementations, for the choice of backend at start-up.
std::unique_ptr<ScreenGrabber> make_x11_screen_grabber();
InputControllers make_xtest_input();
std::unique_ptr<PointerWatcher> make_x11_pointer_watcher();

}  // namespace vt::platform
