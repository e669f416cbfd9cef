// The choice of desktop backend, once per process: on a Wayland session,
// GNOME's own remote desktop where mutter offers it on the session bus, else
// the desktop portal's (which asks the person at the PC first); where the
// portal only casts (the wlroots desktops), its picture with the input
// through uinput; X11 otherwise. On a Wayland desktop with neither, X11 captures only the
// windows of XWayland, and the start-up line says so; input there goes
// through uinput, which reaches every window. VELMORA_DESKTOP_PORTAL=1
// prefers the portal where mutter's own interfaces are there too.

#include "platform/linux/wayland/mutter_remote.h"
#include "platform/linux/wayland/portal_remote.h"
#include "platform/linux/wayland/remote_backend.h"
#include "platform/linux/wlroots_backend.h"
#include "platform/linux/x11_backends.h"

#include <cstdlib>
#include <string_view>

namespace vt::platform {
namespace {

enum class Backend { gnome, portal, portal_cast, uinput, x11 };

struct Choice {
  Backend backend = Backend::x11;
  std::string name;
};

bool wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return (type != nullptr && std::string_view(type) == "wayland") || (display != nullptr && display[0] != '\0');
}

bool portal_preferred() {
  const char* prefer = std::getenv("VELMORA_DESKTOP_PORTAL");
  return prefer != nullptr && std::string_view(prefer) == "1";
}

const Choice& choice() {
  static const Choice chosen = [] {
    if (!wayland_session()) return Choice{Backend::x11, "X11"};
    const Choice portal{Backend::portal,
                        "desktop portal (PipeWire); allow the remote control on the PC when it asks"};
    const Choice cast_only{Backend::portal_cast,
                           "desktop portal screen cast (PipeWire); allow the screen cast on the PC when it asks"};
    if (portal_preferred()) {
      if (wayland::PortalRemote::offered()) return portal;
      if (wayland::PortalRemote::screen_cast_offered()) return cast_only;
    }
    if (wayland::MutterRemote::offered()) return Choice{Backend::gnome, "GNOME (PipeWire)"};
    if (wayland::PortalRemote::offered()) return portal;
    if (wayland::PortalRemote::screen_cast_offered()) return cast_only;
    return Choice{Backend::uinput, "X11 (XWayland only: this Wayland desktop offers no remote desktop)"};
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

DesktopConsent desktop_consent() {
  if (choice().backend == Backend::portal || choice().backend == Backend::portal_cast) {
    return wayland::shared_portal_remote()->consent();
  }
  return DesktopConsent::not_needed;
}

std::unique_ptr<ScreenGrabber> make_screen_grabber() {
  if (choice().backend == Backend::gnome) return wayland::make_cast_grabber(wayland::shared_mutter_remote());
  if (choice().backend == Backend::portal || choice().backend == Backend::portal_cast) {
    return wayland::make_cast_grabber(wayland::shared_portal_remote());
  }
  return make_x11_screen_grabber();
}

InputControllers make_input_controllers() {
  if (choice().backend == Backend::gnome) {
    input_name() = "GNOME (remote desktop)";
    return wayland::make_remote_input(wayland::shared_mutter_remote());
  }
  if (choice().backend == Backend::portal) {
    input_name() = "desktop portal (remote desktop)";
    return wayland::make_remote_input(wayland::shared_portal_remote());
  }
  if (choice().backend == Backend::uinput || choice().backend == Backend::portal_cast) {
    return make_wlroots_input(input_name());
  }
  input_name() = "X11 (XTest)";
  return make_xtest_input();
}

std::unique_ptr<PointerWatcher> make_pointer_watcher() {
  if (choice().backend == Backend::gnome) return wayland::make_cast_pointer_watcher(wayland::shared_mutter_remote());
  if (choice().backend == Backend::portal) return wayland::make_cast_pointer_watcher(wayland::shared_portal_remote());
  return make_x11_pointer_watcher();
}

}  // namespace vt::platform
