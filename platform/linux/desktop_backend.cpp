// The choice of desktop backend, once per process: GNOME's own remote
// desktop where the session is Wayland and mutter offers it on the session
// bus, X11 otherwise. On a Wayland desktop without it, X11 reaches only the
// windows of XWayland, and the start-up line says so.

#include "platform/linux/wayland/mutter_backend.h"
#include "platform/linux/wayland/mutter_remote.h"
#include "platform/linux/x11_backends.h"

#include <cstdlib>
#include <string_view>

namespace vt::platform {
namespace {

enum class Backend { gnome, x11 };

struct Choice {
  Backend backend = Backend::x11;
  std::string name;
};

bool wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return (type != nullptr && std::string_view(type) == "wayland") || (display != nullptr && display[0] != '\0');
}

const Choice& choice() {
  static const Choice chosen = [] {
    if (!wayland_session()) return Choice{Backend::x11, "X11"};
    if (wayland::MutterRemote::offered()) return Choice{Backend::gnome, "GNOME (PipeWire)"};
    return Choice{Backend::x11, "X11 (XWayland only: this Wayland desktop offers no GNOME remote desktop)"};
  }();
  return chosen;
}

}  // namespace

std::string screen_capture_backend() { return choice().name; }

std::unique_ptr<ScreenGrabber> make_screen_grabber() {
  if (choice().backend == Backend::gnome) return wayland::make_mutter_grabber(wayland::shared_mutter_remote());
  return make_x11_screen_grabber();
}

InputControllers make_input_controllers() {
  if (choice().backend == Backend::gnome) return wayland::make_mutter_input(wayland::shared_mutter_remote());
  return make_xtest_input();
}

}  // namespace vt::platform
