// Pointer and keyboard for Wayland desktops that offer no remote-desktop
// interface (wlroots compositors): the kernel's uinput, which every
// compositor reads through libinput like any other device.
//
// The pointer is absolute, so that a placement lands where it was asked
// without the compositor's acceleration; relative moves are made absolute
// from the position this pointer last put it (a local mouse that moved the
// pointer meanwhile is not seen). Keys go by the evdev codes that type them
// in the compositor's keymap, with Shift or AltGr held around the press
// where the character sits on those levels.

#include "platform/linux/uinput_input.h"

#include "platform/linux/keysyms.h"
#include "platform/linux/uinput_access.h"

#include <xkbcommon/xkbcommon.h>

#include <linux/input-event-codes.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <set>
#include <stdexcept>

namespace vt::platform {
namespace {

// One wheel notch in the kernel's high-resolution wheel units.
constexpr int HI_RES_NOTCH = 120;

unsigned evdev_button(MouseButton b) {
  switch (b) {
    case MouseButton::left: return BTN_LEFT;
    case MouseButton::middle: return BTN_MIDDLE;
    case MouseButton::right: return BTN_RIGHT;
  }
  return BTN_LEFT;
}

EvdevPtr pointer_description() {
  EvdevPtr dev = evdev_description(UINPUT_POINTER_NAME);
  libevdev_set_id_bustype(dev.get(), BUS_VIRTUAL);
  libevdev_enable_event_type(dev.get(), EV_KEY);
  for (unsigned b : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE}) libevdev_enable_event_code(dev.get(), EV_KEY, b, nullptr);
  libevdev_enable_event_type(dev.get(), EV_ABS);
  input_absinfo axis{};
  axis.minimum = 0;
  axis.maximum = UINPUT_ABS_SPAN - 1;
  libevdev_enable_event_code(dev.get(), EV_ABS, ABS_X, &axis);
  libevdev_enable_event_code(dev.get(), EV_ABS, ABS_Y, &axis);
  libevdev_enable_event_type(dev.get(), EV_REL);
  for (unsigned r : {REL_WHEEL, REL_HWHEEL, REL_WHEEL_HI_RES, REL_HWHEEL_HI_RES}) {
    libevdev_enable_event_code(dev.get(), EV_REL, r, nullptr);
  }
  return dev;
}

EvdevPtr keyboard_description() {
  EvdevPtr dev = evdev_description(UINPUT_KEYBOARD_NAME);
  libevdev_set_id_bustype(dev.get(), BUS_VIRTUAL);
  libevdev_enable_event_type(dev.get(), EV_KEY);
  // Every keyboard key below the buttons, so that udev and the compositor
  // take it for a full keyboard; no autorepeat of the kernel's own (the
  // compositor repeats held keys for its clients).
  for (unsigned k = KEYBOARD_FIRST_KEY; k < KEYBOARD_KEY_END; ++k) libevdev_enable_event_code(dev.get(), EV_KEY, k, nullptr);
  // The compositor shows its Caps Lock on every keyboard's LED: that is how
  // this one learns it.
  libevdev_enable_event_type(dev.get(), EV_LED);
  libevdev_enable_event_code(dev.get(), EV_LED, LED_CAPSL, nullptr);
  return dev;
}

class UinputMouse final : public MouseController {
 public:
  explicit UinputMouse(std::function<ScreenSize()> screen_size)
      : screen_size_(std::move(screen_size)), device_(*pointer_description(), "the virtual pointer") {
    // Until the first placement the pointer is taken to be in the middle.
    const ScreenSize s = screen_size_();
    x_ = s.width / 2;
    y_ = s.height / 2;
  }

  void move_by(int dx, int dy) override {
    const Point from = position();
    place(from.x + dx, from.y + dy);
  }

  void set_position(int x, int y) override { place(x, y); }

  Point position() override { return {x_.load(), y_.load()}; }

  void press(MouseButton b) override { key(evdev_button(b), 1); }
  void release(MouseButton b) override { key(evdev_button(b), 0); }
  void click(MouseButton b) override {
    key(evdev_button(b), 1);
    key(evdev_button(b), 0);
  }

  void scroll(int dx, int dy) override {
    if (dx == 0 && dy == 0) return;
    // The kernel's wheel goes up and right for positive values, as ours.
    if (dy != 0) {
      device_.write(EV_REL, REL_WHEEL, dy);
      device_.write(EV_REL, REL_WHEEL_HI_RES, dy * HI_RES_NOTCH);
    }
    if (dx != 0) {
      device_.write(EV_REL, REL_HWHEEL, dx);
      device_.write(EV_REL, REL_HWHEEL_HI_RES, dx * HI_RES_NOTCH);
    }
    device_.write(EV_SYN, SYN_REPORT, 0);
  }

  ScreenSize screen_size() override { return screen_size_(); }

 private:
  void key(unsigned code, int value) {
    device_.write(EV_KEY, code, value);
    device_.write(EV_SYN, SYN_REPORT, 0);
  }

  void place(int x, int y) {
    const ScreenSize s = screen_size_();
    if (s.width <= 0 || s.height <= 0) throw std::runtime_error("the screen size is unknown");
    int ax = uinput_abs_value(x, s.width);
    int ay = uinput_abs_value(y, s.height);
    // The kernel passes on an axis value only when it differs from the
    // last one, so a placement at the same point after a local mouse moved
    // the pointer would be lost: the value then moves by one unit, which
    // stays inside the same pixel.
    if (ax == last_ax_ && ay == last_ay_) ax ^= 1;
    device_.write(EV_ABS, ABS_X, ax);
    device_.write(EV_ABS, ABS_Y, ay);
    device_.write(EV_SYN, SYN_REPORT, 0);
    last_ax_ = ax;
    last_ay_ = ay;
    // Where the pointer is now: the edge for a point past it.
    x_ = std::clamp(x, 0, s.width - 1);
    y_ = std::clamp(y, 0, s.height - 1);
  }

  std::function<ScreenSize()> screen_size_;
  UinputDevice device_;
  int last_ax_ = -1, last_ay_ = -1;
  std::atomic<int> x_{0}, y_{0};
};

class UinputKeyboard final : public KeyboardController {
 public:
  UinputKeyboard(const KeymapNames& keymap, std::ostream& log)
      : keymap_(keymap), log_(log), device_(*keyboard_description(), "the virtual keyboard") {}

  void press(const Key& key) override {
    const auto stroke = find(key);
    if (!stroke) return;
    // A modifier that the client holds itself is left alone: that is a chord.
    const bool add_shift = stroke->shift && !held_.contains(keymap_.shift_code());
    const bool add_altgr = stroke->altgr && !held_.contains(keymap_.altgr_code());
    if (add_shift) write(keymap_.shift_code(), 1);
    if (add_altgr) write(keymap_.altgr_code(), 1);
    write(stroke->code, 1);
    if (add_altgr) write(keymap_.altgr_code(), 0);
    if (add_shift) write(keymap_.shift_code(), 0);
    held_.insert(stroke->code);
  }

  void release(const Key& key) override {
    const auto stroke = find(key);
    if (!stroke) return;
    write(stroke->code, 0);
    held_.erase(stroke->code);
  }

 private:
  std::optional<KeyStroke> find(const Key& key) {
    input_event e{};
    while (device_.returned(e)) {
      if (e.type == EV_LED && e.code == LED_CAPSL) caps_lock_ = e.value != 0;
    }
    auto stroke = keymap_.find(key, caps_lock_);
    if (!stroke && reported_.insert(key).second) {
      log_ << "Keyboard: " << describe_key(key) << " is not typed: the keyboard layout "
           << keymap_.names().describe() << " has no key for it" << std::endl;
    }
    return stroke;
  }

  void write(unsigned code, int value) {
    device_.write(EV_KEY, code, value);
    device_.write(EV_SYN, SYN_REPORT, 0);
  }

  KeymapLookup keymap_;
  std::ostream& log_;
  UinputDevice device_;
  std::set<unsigned> held_;  // keys this keyboard pressed and has not released
  bool caps_lock_ = false;   // as the compositor last showed it
  std::set<Key> reported_;
};

}  // namespace

int uinput_abs_value(int x, int width) {
  const double v = std::floor((static_cast<double>(x) + 0.5) * UINPUT_ABS_SPAN / width);
  return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(UINPUT_ABS_SPAN - 1)));
}

InputControllers make_uinput_input(std::function<ScreenSize()> screen_size, const KeymapNames& keymap,
                                   std::ostream& log) {
  InputControllers made;
  made.mouse = std::make_unique<UinputMouse>(std::move(screen_size));
  made.keyboard = std::make_unique<UinputKeyboard>(keymap, log);
  return made;
}

}  // namespace vt::platform
