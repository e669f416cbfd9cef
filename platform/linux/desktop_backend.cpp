// The choice of desktop backend, once per process: GNOME's own remote
// desktop where the session is Wayland and mutter offers it on the session
// bus, X11 otherwise. On a Wayland desktop without it, X11 captures only the
// windows of XWayland, and the start-up line says so; input there goes
// through uinput, which reaches every window.

#include "platform/linux/wayland/mutter_backend.h"
#include "platform/linux/wayland/mutter_remote.h"
#include "platform/linux/wlroots_backend.h"
#include "platform/linux/x11_backends.h"

#include <cstdlib>
#include <string_view>

namespace vt::platform {
namespace {

enum class Backend { gnome, uinput, x11 };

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
    return Choice{Backend::uinput, "X11 (XWayland only: this Wayland desktop offers no GNOME remote desktop)"};
  }();
  return chosen;
}

// What the input controllers are, once they are made.
std::string& input_name() {
  static std::string name = "not made yet";
  return name;
}

}  // namespace

std::string screen_capture_backend() { return choice().name; }
std::string input_backend() { return input_name(); }

std::unique_ptr<ScreenGrabber> make_screen_grabber() {
  if (choice().backend == Backend::gnome) return wayland::make_mutter_grabber(wayland::shared_mutter_remote());
  return make_x11_screen_grabber();
}

InputControllers make_input_controllers() {
  if (choice().backend == Backend::gnome) {
    input_name() = "GNOME (remote desktop)";
    return wayland::make_mutter_input(wayland::shared_mutter_remote());
  }
  if (choice().backend == Backend::uinput) return make_wlroots_input(input_name());
  input_name() = "X11 (XTest)";
  return make_xtest_input();
}

std::unique_ptr<PointerWatcher> make_pointer_watcher() {
  if (choice().backend == Backend::gnome) return wayland::make_mutter_pointer_watcher(wayland::shared_mutter_remote());
  return make_x11_pointer_watcher();
}

}  // namespace vt::platform
