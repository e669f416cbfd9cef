#include "tests/support/x_desktop.h"

// Before Xlib, whose macros (None, Bool) break it.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace vt::test {

struct XDesktop::Impl {
  Display* d = nullptr;
  Window root = 0;
  GC gc = nullptr;
  int screen = 0;
};

namespace {
// Xlib's default handler ends the process; a test should fail instead.
int report_x_error(Display* d, XErrorEvent* e) {
  char text[256] = {};
  XGetErrorText(d, e->error_code, text, sizeof text);
  ADD_FAILURE() << "X error: " << text << " (request " << int(e->request_code) << "." << int(e->minor_code) << ")";
  return 0;
}
}  // namespace

XDesktop::XDesktop(const std::string& display) : impl_(std::make_unique<Impl>()) {
  XSetErrorHandler(report_x_error);
  impl_->d = XOpenDisplay(display.c_str());
  if (impl_->d == nullptr) throw std::runtime_error("cannot open display " + display);
  impl_->screen = DefaultScreen(impl_->d);
  impl_->root = RootWindow(impl_->d, impl_->screen);
  impl_->gc = XCreateGC(impl_->d, impl_->root, 0, nullptr);
  XSetSubwindowMode(impl_->d, impl_->gc, IncludeInferiors);
}

XDesktop::~XDesktop() {
  XFreeGC(impl_->d, impl_->gc);
  XCloseDisplay(impl_->d);
}

std::pair<int, int> XDesktop::screen_size() const {
  return {DisplayWidth(impl_->d, impl_->screen), DisplayHeight(impl_->d, impl_->screen)};
}

void XDesktop::fill(int x, int y, int w, int h, int r, int g, int b) {
  XSetForeground(impl_->d, impl_->gc, (static_cast<unsigned long>(r) << 16) | (static_cast<unsigned long>(g) << 8) |
                                          static_cast<unsigned long>(b));
  XFillRectangle(impl_->d, impl_->root, impl_->gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XSync(impl_->d, False);
}

void XDesktop::paint(const cv::Mat& bgr, int x, int y) {
  const int w = bgr.cols;
  const int h = bgr.rows;
  // XDestroyImage frees the data with free(), so it must come from malloc.
  auto* data = static_cast<char*>(std::malloc(static_cast<size_t>(w) * h * 4));
  for (int row = 0; row < h; ++row) {
    const auto* src = bgr.ptr<unsigned char>(row);
    auto* dst = reinterpret_cast<unsigned char*>(data) + static_cast<size_t>(row) * w * 4;
    for (int col = 0; col < w; ++col) {
      dst[col * 4 + 0] = src[col * 3 + 0];
      dst[col * 4 + 1] = src[col * 3 + 1];
      dst[col * 4 + 2] = src[col * 3 + 2];
      dst[col * 4 + 3] = 0;
    }
  }
  XImage* img = XCreateImage(impl_->d, DefaultVisual(impl_->d, impl_->screen), 24, ZPixmap, 0, data,
                             static_cast<unsigned>(w), static_cast<unsigned>(h), 32, w * 4);
  XPutImage(impl_->d, impl_->root, impl_->gc, img, 0, 0, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XDestroyImage(img);
  XSync(impl_->d, False);
}

void XDesktop::warp_pointer(int x, int y) {
  XTestFakeMotionEvent(impl_->d, impl_->screen, x, y, CurrentTime);
  XSync(impl_->d, False);
}

std::pair<int, int> XDesktop::pointer() const {
  Window r = 0, c = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned m = 0;
  XQueryPointer(impl_->d, impl_->root, &r, &c, &rx, &ry, &wx, &wy, &m);
  return {rx, ry};
}

void XDesktop::set_primary_monitor(int x, int y, int w, int h) {
  XRRMonitorInfo* m = XRRAllocateMonitor(impl_->d, 0);
  m->name = XInternAtom(impl_->d, "TEST-PRIMARY", False);
  m->primary = True;
  m->automatic = False;
  m->x = x;
  m->y = y;
  m->width = w;
  m->height = h;
  m->mwidth = w / 4;
  m->mheight = h / 4;
  XRRSetMonitor(impl_->d, impl_->root, m);
  XRRFreeMonitors(m);
  XSync(impl_->d, False);
}

bool XDesktop::set_screen_size(int w, int h) {
  Display* d = impl_->d;
  XRRScreenResources* res = XRRGetScreenResources(d, impl_->root);
  if (res == nullptr) return false;
  bool ok = res->ncrtc > 0 && res->noutput > 0;
  if (ok) {
    const std::string name = std::to_string(w) + "x" + std::to_string(h);
    XRRModeInfo info{};
    info.width = static_cast<unsigned>(w);
    info.height = static_cast<unsigned>(h);
    info.hTotal = info.width;
    info.vTotal = info.height;
    info.dotClock = 60UL * info.hTotal * info.vTotal;
    info.name = const_cast<char*>(name.c_str());
    info.nameLength = static_cast<unsigned>(name.size());
    RRMode mode = XRRCreateMode(d, impl_->root, &info);
    RROutput output = res->outputs[0];
    XRRAddOutputMode(d, output, mode);
    // The monitor must leave the old area before the screen may shrink.
    XRRSetCrtcConfig(d, res, res->crtcs[0], CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
    XRRSetScreenSize(d, impl_->root, w, h, w / 4, h / 4);
    XRRSetCrtcConfig(d, res, res->crtcs[0], CurrentTime, 0, 0, mode, RR_Rotate_0, &output, 1);
    XSync(d, False);
  }
  XRRFreeScreenResources(res);
  // Read back on a fresh connection: only what the server now reports counts.
  Display* check = XOpenDisplay(DisplayString(d));
  if (check == nullptr) return false;
  ok = ok && DisplayWidth(check, DefaultScreen(check)) == w && DisplayHeight(check, DefaultScreen(check)) == h;
  XCloseDisplay(check);
  return ok;
}

void XDesktop::sync() { XSync(impl_->d, False); }

}  // namespace vt::test
