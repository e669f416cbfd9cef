#include "platform/linux/x11_display.h"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

// Last: for LockDisplay, beside macros that would clash with the standard
// library's names.
#include <X11/Xlibint.h>
#undef min
#undef max


namespace vt::platform::x11 {

namespace {

using namespace std::chrono_literals;

constexpr auto REOPEN_INTERVAL = 1s;

struct DisplayRecord {
  unsigned generation = 0;  // the outage count when it was opened
  bool lost = false;
  std::optional<std::string> error;
};

// Every open connection of the process. The handlers run on whatever
// thread made the failing call, so everything here is under the mutex.
struct Registry {
  std::mutex mutex;
  std::unordered_map<Display*, DisplayRecord> displays;
  unsigned generation = 0;  // grows with every outage that ended
  bool outage = false;
};

// Handlers that were there before the platform's, for connections that are
// not the platform's (a test's own, say); none when they were Xlib's own.
XErrorHandler earlier_error_handler = nullptr;
XIOErrorHandler earlier_io_handler = nullptr;

Registry& registry() {
  static Registry r;
  return r;
}

std::string display_name(Display* d) {
  const char* name = d != nullptr ? DisplayString(d) : std::getenv("DISPLAY");
  return name != nullptr ? name : "(unnamed)";
}

int on_protocol_error(Display* d, XErrorEvent* event) {
  char text[160] = {};
  XGetErrorText(d, event->error_code, text, sizeof text);
  std::string what = std::string("X error ") + text + " (request " + std::to_string(event->request_code) + "." +
                     std::to_string(event->minor_code) + ")";
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.displays.find(d);
    if (it != r.displays.end()) {
      if (!it->second.error) it->second.error = std::move(what);
      return 0;
    }
  }
  return earlier_error_handler != nullptr ? earlier_error_handler(d, event) : 0;
}

// Runs first on a broken connection; the exit handler after it returns
// too, so Xlib carries on with the display marked broken.
int on_connection_lost(Display* d) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  auto it = r.displays.find(d);
  if (it == r.displays.end()) {
    lock.unlock();
    return earlier_io_handler != nullptr ? earlier_io_handler(d) : 0;
  }
  if (it->second.lost) return 0;
  it->second.lost = true;
  // A connection left from before an earlier outage is only stale.
  if (!r.outage && it->second.generation == r.generation) {
    r.outage = true;
    std::cout << "X display " << display_name(d)
              << " was lost; input and screen capture fail until it is back" << std::endl;
  }
  return 0;
}

// Xlib calls this where it would exit. Before it, Xlib has taken the display
// for this thread for good (as XLockDisplay does, to keep other threads out
// until the exit) and released its internal lock, which the call that met
// the broken connection then releases once more on its way out. Since the
// process goes on, both are set right: the display is given back, so that
// other threads can still close their use of it, and the internal lock is
// taken again for the caller's release.
void keep_running(Display* d, void*) {
  XUnlockDisplay(d);
  LockDisplay(d);
}

void install_policy() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Setting null restores Xlib's own handler and gives back the one set
    // before; the second call then gives Xlib's own, to tell the two apart.
    const XErrorHandler before = XSetErrorHandler(nullptr);
    const XErrorHandler xlib_own = XSetErrorHandler(on_protocol_error);
    if (before != xlib_own) earlier_error_handler = before;
    const XIOErrorHandler io_before = XSetIOErrorHandler(nullptr);
    const XIOErrorHandler io_xlib_own = XSetIOErrorHandler(on_connection_lost);
    if (io_before != io_xlib_own) earlier_io_handler = io_before;
  });
}

// libXi frees its record of the process's displays when the last one that
// used XInput closes, unlocked: a thread starting XInput on a new connection
// at that moment writes into freed memory (a viewer leaving as another
// comes did crash the server). One connection that has started XInput and
// is never closed keeps the record for the life of the process. Made before
// the first connection of the platform's own, so that no two threads make
// the record at once either.
void keep_xinput_record() {
  static std::mutex mutex;
  static bool kept = false;
  std::lock_guard lock(mutex);
  if (kept) return;
  Display* keeper = XOpenDisplay(nullptr);
  if (keeper == nullptr) return;  // open_display() says why; the next call tries again
  XSetIOErrorExitHandler(keeper, keep_running, nullptr);
  int opcode = 0, event = 0, error = 0, major = 2, minor = 0;
  if (XQueryExtension(keeper, "XInputExtension", &opcode, &event, &error)) XIQueryVersion(keeper, &major, &minor);
  kept = true;
}

}  // namespace

void DisplayCloser::operator()(Display* d) const {
  if (d == nullptr) return;
  XCloseDisplay(d);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.displays.erase(d);
}

DisplayPtr open_display() {
  install_policy();
  keep_xinput_record();
  Display* raw = XOpenDisplay(nullptr);
  if (raw == nullptr) {
    const char* name = std::getenv("DISPLAY");
    throw std::runtime_error(std::string("cannot open X display ") + (name != nullptr ? name : "(DISPLAY is not set)"));
  }
  XSetIOErrorExitHandler(raw, keep_running, nullptr);
  DisplayPtr d(raw);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.outage) {
    r.outage = false;
    ++r.generation;
    std::cout << "X display " << display_name(raw) << " is back" << std::endl;
  }
  r.displays[raw] = DisplayRecord{r.generation, false, std::nullopt};
  return d;
}

bool lost(Display* d) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.displays.find(d);
  return it != r.displays.end() && it->second.lost;
}

void throw_if_lost(Display* d) {
  if (lost(d)) throw std::runtime_error("the X display " + display_name(d) + " was lost");
}

std::optional<std::string> take_error(Display* d) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.displays.find(d);
  if (it == r.displays.end()) return std::nullopt;
  return std::exchange(it->second.error, std::nullopt);
}

Connection::Connection() : display_(open_display()) {}

bool Connection::lost() const { return display_ == nullptr || x11::lost(display_.get()); }

Display* Connection::get(bool* reopened) {
  if (reopened != nullptr) *reopened = false;
  if (!lost()) return display_.get();
  const auto now = std::chrono::steady_clock::now();
  if (now - last_attempt_ < REOPEN_INTERVAL) {
    throw std::runtime_error("the X display " + display_name(nullptr) + " is not available");
  }
  last_attempt_ = now;
  display_.reset();
  display_ = open_display();  // throws while the display is still gone
  if (reopened != nullptr) *reopened = true;
  return display_.get();
}

void Connection::check(std::string_view what) {
  if (lost()) throw std::runtime_error(std::string(what) + ": the X display " + display_name(nullptr) + " was lost");
  if (auto error = take_error(display_.get())) throw std::runtime_error(std::string(what) + ": " + *error);
}


PointerOnRoot query_pointer(Display* d, Window root) {
  Window root_ret = 0;
  Window child_ret = 0;
  int wx = 0;
  int wy = 0;
  unsigned mask = 0;
  PointerOnRoot at;
  at.same_screen = XQueryPointer(d, root, &root_ret, &child_ret, &at.x, &at.y, &wx, &wy, &mask) != 0;
  return at;
}

MonitorRect primary_monitor(Display* d) {
  const int screen = DefaultScreen(d);
  MonitorRect whole{0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen)};
  int event_base = 0;
  int error_base = 0;
  if (!XRRQueryExtension(d, &event_base, &error_base) || lost(d)) return whole;
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(d, RootWindow(d, screen), True, &count);
  if (monitors == nullptr) return whole;
  MonitorRect result = whole;
  if (count > 0) {
    const XRRMonitorInfo* chosen = &monitors[0];
    for (int i = 0; i < count; ++i) {
      if (monitors[i].primary) {
        chosen = &monitors[i];
        break;
      }
    }
    result = {chosen->x, chosen->y, chosen->width, chosen->height};
  }
  XRRFreeMonitors(monitors);
  return result;
}

}  // namespace vt::platform::x11
