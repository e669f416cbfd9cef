#pragma once

#include "platform/input.h"
#include "platform/screen_grabber.h"

#include <memory>

namespace vt::platform::wayland {

class RemoteSession;

// The platform interfaces over one shared remote-desktop session of the
// Wayland compositor.
std::unique_ptr<ScreenGrabber> make_cast_grabber(std::shared_ptr<RemoteSession> remote);
InputControllers make_remote_input(std::shared_ptr<RemoteSession> remote);

}  // namespace vt::platform::wayland
