#include "platform/linux/x11_display.h"

#include <X11/extensions/Xrandr.h>

namespace vt::platform::x11 {

MonitorRect primary_monitor(Display* d) {
  const int screen = DefaultScreen(d);
  MonitorRect whole{0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen)};
  int event_base = 0;
  int error_base = 0;
  if (!XRRQueryExtension(d, &event_base, &error_base)) return whole;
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
