#pragma once

#include "platform/input.h"
#include "platform/screen_grabber.h"

#include <memory>

namespace vt::platform::wayland {

class MutterRemote;

// The platform interfaces over one shared remote-desktop session of GNOME's
// compositor.
std::unique_ptr<ScreenGrabber> make_mutter_grabber(std::shared_ptr<MutterRemote> remote);
InputControllers make_mutter_input(std::shared_ptr<MutterRemote> remote);

}  // namespace vt::platform::wayland
