#pragma once

#include "platform/input.h"
#include "platform/pointer_watcher.h"
#include "platform/screen_grabber.h"

#include <memory>

namespace vt::platform::wayland {

class MutterRemote;

// The platform interfaces over one shared remote-desktop session of GNOME's
// compositor. Every grabber made is a share of one cast, which runs while
// any share is started.
std::unique_ptr<ScreenGrabber> make_mutter_grabber(std::shared_ptr<MutterRemote> remote);
InputControllers make_mutter_input(std::shared_ptr<MutterRemote> remote);
// The pointer as the session's cast shows it.
std::unique_ptr<PointerWatcher> make_mutter_pointer_watcher(std::shared_ptr<MutterRemote> remote);

}  // namespace vt::platform::wayland
