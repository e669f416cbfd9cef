#pragma once

#include "platform/input.h"

#include <cstdint>

namespace vt::platform {

// Keys as X keysyms, the names that both XTest and Wayland compositors type
// by (a Wayland keymap is an XKB keymap).
using KeysymValue = std::uint32_t;

KeysymValue named_keysym(NamedKey key);

// The keysyms that type one character: the Unicode one (Latin-1 directly,
// any other code point as 0x01000000 + code point), and the legacy keysym
// that a layout may carry instead (0 when there is none).
struct CharKeysyms {
  KeysymValue primary = 0;
  KeysymValue alternate = 0;
};

CharKeysyms char_keysyms(char32_t cp);

}  // namespace vt::platform
