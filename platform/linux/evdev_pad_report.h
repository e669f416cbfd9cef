#pragma once

// The pending report of the virtual pad in the Xbox report's conventions and
// its translation into the evdev values that the kernel's own driver for a
// wired Xbox 360 pad reports. Pure functions; no kernel headers.

#include <cstdint>

namespace vt::platform::evdev_pad {

// Sticks -1..1 with y up, triggers 0..1, buttons as PadButton flags. Values
// are kept exactly as given; the translation decides what they become.
struct PadReport {
  double lx = 0, ly = 0, rx = 0, ry = 0;
  double lt = 0, rt = 0;
  std::uint16_t buttons = 0;
};

// Evdev axes and keys of one report. Sticks -32768..32767 with y down,
// triggers 0..255, the D-pad as a hat in -1..1 (up and left negative).
struct EvdevValues {
  int abs_x = 0, abs_y = 0, abs_rx = 0, abs_ry = 0;
  int abs_z = 0, abs_rz = 0;
  int hat_x = 0, hat_y = 0;
  bool btn_a = false, btn_b = false, btn_x = false, btn_y = false;
  bool btn_tl = false, btn_tr = false, btn_select = false, btn_start = false;
  bool operator==(const EvdevValues&) const = default;
};

// round(v * 32767) clamped to the axis; a non-finite value counts as 0.
int stick_value(double v);
// round(v * 255) clamped to 0..255; a non-finite value counts as 0.
int trigger_value(double v);

EvdevValues to_evdev(const PadReport& report);

}  // namespace vt::platform::evdev_pad
