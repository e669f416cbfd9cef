#pragma once

#include "platform/linux/uinput_keymap.h"

namespace vt::platform::wayland {

// The keyboard layout a Wayland compositor types with, as the PC's
// settings name it: GNOME's current input source (the first xkb entry of
// org.gnome.desktop.input-sources' mru-sources, else of its sources) when
// GNOME's settings are installed, else the system's layout as
// org.freedesktop.locale1 on the system bus gives it (the first of a
// list), else what the uinput keyboard would assume. Blocks for at most a
// second or so on the system bus.
KeymapNames desktop_keymap_names();

}  // namespace vt::platform::wayland
