#pragma once

#include "platform/input.h"
#include "platform/linux/uinput_keymap.h"

#include <functional>
#include <iosfwd>

namespace vt::platform {

// The device names that the virtual pointer and keyboard carry.
inline constexpr const char* UINPUT_POINTER_NAME = "Velmora Tandrix pointer";
inline constexpr const char* UINPUT_KEYBOARD_NAME = "Velmora Tandrix keyboard";

// The virtual pointer's absolute axes run over 0 .. ABS_SPAN - 1 across the
// screen, whatever its size.
inline constexpr int UINPUT_ABS_SPAN = 65536;
// The axis value that puts the pointer on pixel `x` of a screen `width`
// pixels wide: the middle of the pixel, so that the compositor's scaling
// (value * width / span) leads back to it. Clamped to the axis.
int uinput_abs_value(int x, int width);

// Mouse and keyboard as two uinput devices: an absolute pointer (the
// compositor maps it over its whole output layout) and a keyboard whose keys
// are found in `keymap`, the layout the compositor gives new keyboards.
// `screen_size` gives the screen the pointer's axes span. Characters the
// layout lacks are not typed; each is reported once on `log`.
// Throws std::runtime_error when a device cannot be made (the text says why
// and what to do).
InputControllers make_uinput_input(std::function<ScreenSize()> screen_size, const KeymapNames& keymap,
                                   std::ostream& log);

}  // namespace vt::platform
