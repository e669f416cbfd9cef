#pragma once

// Shared Xlib plumbing for the X11 platform files. Include only from .cpp
// files: Xlib's macros (Bool, Status, None) clash with other headers.

#include <X11/Xlib.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace vt::platform::x11 {

struct DisplayCloser {
  void operator()(Display* d) const { if (d != nullptr) XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens the display named by $DISPLAY; throws with a readable text otherwise.
inline DisplayPtr open_display() {
  DisplayPtr d(XOpenDisplay(nullptr));
  if (!d) {
    const char* name = std::getenv("DISPLAY");
    throw std::runtime_error(std::string("cannot open X display ") + (name != nullptr ? name : "(DISPLAY is not set)"));
  }
  return d;
}

struct MonitorRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The primary monitor of the default screen (XRandR), else the first
// monitor, else the whole screen.
MonitorRect primary_monitor(Display* d);

}  // namespace vt::platform::x11
