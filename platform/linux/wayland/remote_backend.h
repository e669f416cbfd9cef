#pragma once

#include "platform/input.h"
#include "platform/pointer_watcher.h"
#include "platform/screen_grabber.h"

#include <memory>

namespace vt::platform::wayland {

class RemoteSession;

// The platform interfaces over one shared remote-desktop session of the
// Wayland compositor. Every grabber made is a share of one cast, which runs
// while any share is started.
std::unique_ptr<ScreenGrabber> make_cast_grabber(std::shared_ptr<RemoteSession> remote);
InputControllers make_remote_input(std::shared_ptr<RemoteSession> remote);
// The pointer as the session's cast shows it.
std::unique_ptr<PointerWatcher> make_cast_pointer_watcher(std::shared_ptr<RemoteSession> remote);

}  // namespace vt::platform::wayland
