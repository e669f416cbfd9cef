// XTest injection. Two display connections: one for injection, used on the
// event-loop thread only, and one for pointer queries from the feed threads,
// guarded by a mutex, because an Xlib connection is not thread-safe.

#include "platform/input.h"
#include "platform/linux/x11_display.h"

#include <X11/extensions/XTest.h>

#include <mutex>

namespace vt::platform {
namespace {

unsigned button_number(MouseButton b) {
  switch (b) {
    case MouseButton::left: return 1;
    case MouseButton::middle: return 2;
    case MouseButton::right: return 3;
  }
  return 1;
}

class XTestMouse final : public MouseController {
 public:
  XTestMouse() : inject_(x11::open_display()), query_(x11::open_display()) {
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(inject_.get(), &ev, &err, &major, &minor)) {
      throw std::runtime_error("the X server has no XTEST extension");
    }
  }

  void move_by(int dx, int dy) override {
    XTestFakeRelativeMotionEvent(inject_.get(), dx, dy, CurrentTime);
    XFlush(inject_.get());
  }

  void set_position(int x, int y) override {
    const auto m = x11::primary_monitor(inject_.get());
    XTestFakeMotionEvent(inject_.get(), DefaultScreen(inject_.get()), m.x + x, m.y + y, CurrentTime);
    XFlush(inject_.get());
  }

  Point position() override {
    std::lock_guard lock(query_mutex_);
    Display* d = query_.get();
    Window root_ret = 0, child_ret = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child_ret, &rx, &ry, &wx, &wy, &mask)) {
      throw std::runtime_error("the pointer is on another screen");
    }
    const auto m = x11::primary_monitor(d);
    return {rx - m.x, ry - m.y};
  }

  void press(MouseButton b) override { button(button_number(b), true); }
  void release(MouseButton b) override { button(button_number(b), false); }

  void click(MouseButton b) override {
    button(button_number(b), true);
    button(button_number(b), false);
  }

  void scroll(int dx, int dy) override {
    // X has no wheel axis: a notch is a click of buttons 4/5 (vertical), 6/7 (horizontal).
    for (int i = 0; i < std::abs(dy); ++i) {
      XTestFakeButtonEvent(inject_.get(), dy > 0 ? 4 : 5, True, CurrentTime);
      XTestFakeButtonEvent(inject_.get(), dy > 0 ? 4 : 5, False, CurrentTime);
    }
    for (int i = 0; i < std::abs(dx); ++i) {
      XTestFakeButtonEvent(inject_.get(), dx > 0 ? 7 : 6, True, CurrentTime);
      XTestFakeButtonEvent(inject_.get(), dx > 0 ? 7 : 6, False, CurrentTime);
    }
    XFlush(inject_.get());
  }

  ScreenSize screen_size() override {
    const auto m = x11::primary_monitor(inject_.get());
    return {m.width, m.height};
  }

 private:
  void button(unsigned number, bool down) {
    XTestFakeButtonEvent(inject_.get(), number, down ? True : False, CurrentTime);
    XFlush(inject_.get());
  }

  x11::DisplayPtr inject_;
  std::mutex query_mutex_;
  x11::DisplayPtr query_;
};

class XTestKeyboard final : public KeyboardController {
 public:
  XTestKeyboard() : display_(x11::open_display()) {}
  void press(const Key&) override {}
  void release(const Key&) override {}

 private:
  x11::DisplayPtr display_;
};

}  // namespace

InputControllers make_input_controllers() {
  return {std::make_unique<XTestMouse>(), std::make_unique<XTestKeyboard>()};
}

}  // namespace vt::platform
