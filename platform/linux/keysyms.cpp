#include "platform/linux/keysyms.h"

#include <X11/keysym.h>

namespace vt::platform {

KeysymValue named_keysym(NamedKey key) {
  switch (key) {
    case NamedKey::enter: return XK_Return;
    case NamedKey::backspace: return XK_BackSpace;
    case NamedKey::space: return XK_space;
    case NamedKey::esc: return XK_Escape;
    case NamedKey::tab: return XK_Tab;
    case NamedKey::shift: return XK_Shift_L;
    case NamedKey::ctrl: return XK_Control_L;
    case NamedKey::alt: return XK_Alt_L;
    case NamedKey::up: return XK_Up;
    case NamedKey::down: return XK_Down;
    case NamedKey::left: return XK_Left;
    case NamedKey::right: return XK_Right;
    case NamedKey::capslock: return XK_Caps_Lock;
    case NamedKey::del: return XK_Delete;
    case NamedKey::end: return XK_End;
    case NamedKey::home: return XK_Home;
    case NamedKey::pageup: return XK_Prior;
    case NamedKey::pagedown: return XK_Next;
    case NamedKey::f1: return XK_F1;
    case NamedKey::f2: return XK_F2;
    case NamedKey::f3: return XK_F3;
    case NamedKey::f4: return XK_F4;
    case NamedKey::f5: return XK_F5;
    case NamedKey::f6: return XK_F6;
    case NamedKey::f7: return XK_F7;
    case NamedKey::f8: return XK_F8;
    case NamedKey::f9: return XK_F9;
    case NamedKey::f10: return XK_F10;
    case NamedKey::f11: return XK_F11;
    case NamedKey::f12: return XK_F12;
    case NamedKey::win: return XK_Super_L;
    case NamedKey::insert: return XK_Insert;
    case NamedKey::printscreen: return XK_Print;
    case NamedKey::menu: return XK_Menu;
  }
  return 0;
}

CharKeysyms char_keysyms(char32_t cp) {
  switch (cp) {
    case U'\n':
    case U'\r': return {XK_Return};
    case U'\t': return {XK_Tab};
    case U'\b': return {XK_BackSpace};
    case 0x1B: return {XK_Escape};
    case 0x7F: return {XK_Delete};
    // Turkish layouts carry these letters under their legacy keysyms.
    case 0x011E: return {0x100011E, XK_Gbreve};
    case 0x011F: return {0x100011F, XK_gbreve};
    case 0x0130: return {0x1000130, XK_Iabovedot};
    case 0x0131: return {0x1000131, XK_idotless};
    case 0x015E: return {0x100015E, XK_Scedilla};
    case 0x015F: return {0x100015F, XK_scedilla};
    default: break;
  }
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return {static_cast<KeysymValue>(cp)};
  return {static_cast<KeysymValue>(0x01000000 + cp)};
}

}  // namespace vt::platform
