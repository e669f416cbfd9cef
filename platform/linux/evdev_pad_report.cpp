#include "platform/linux/evdev_pad_report.h"

#include "platform/gamepad.h"

#include <algorithm>
#include <cmath>

namespace vt::platform::evdev_pad {
namespace {

int scaled(double v, double scale, int lowest, int highest) {
  if (!std::isfinite(v)) return 0;
  // Clamped as a double first: a huge value must not overflow the conversion.
  const double r = std::round(std::clamp(v * scale, static_cast<double>(lowest), static_cast<double>(highest)));
  return static_cast<int>(r);
}

bool has(std::uint16_t buttons, PadButton b) { return (buttons & static_cast<std::uint16_t>(b)) != 0; }

// Both directions of one hat axis held give the centre, as the pad's own
// D-pad reports it.
int hat(bool negative, bool positive) { return (positive ? 1 : 0) - (negative ? 1 : 0); }

}  // namespace

int stick_value(double v) { return scaled(v, 32767.0, -32768, 32767); }

int trigger_value(double v) { return scaled(v, 255.0, 0, 255); }

EvdevValues to_evdev(const PadReport& r) {
  EvdevValues e;
  e.abs_x = stick_value(r.lx);
  e.abs_y = stick_value(-r.ly);  // evdev's y grows downward
  e.abs_rx = stick_value(r.rx);
  e.abs_ry = stick_value(-r.ry);
  e.abs_z = trigger_value(r.lt);
  e.abs_rz = trigger_value(r.rt);
  e.hat_x = hat(has(r.buttons, PadButton::dpad_left), has(r.buttons, PadButton::dpad_right));
  e.hat_y = hat(has(r.buttons, PadButton::dpad_up), has(r.buttons, PadButton::dpad_down));
  e.btn_a = has(r.buttons, PadButton::a);
  e.btn_b = has(r.buttons, PadButton::b);
  e.btn_x = has(r.buttons, PadButton::x);
  e.btn_y = has(r.buttons, PadButton::y);
  e.btn_tl = has(r.buttons, PadButton::left_shoulder);
  e.btn_tr = has(r.buttons, PadButton::right_shoulder);
  e.btn_select = has(r.buttons, PadButton::back);
  e.btn_start = has(r.buttons, PadButton::start);
  return e;
}

}  // namespace vt::platform::evdev_pad
