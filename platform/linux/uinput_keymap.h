#pragma once

// Which evdev keys, with which of Shift and AltGr, type a key of the
// control channel in an XKB keymap: what a compositor that reads a uinput
// keyboard with that keymap makes of the key codes it gets.

#include "platform/input.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vt::platform {

struct KeymapNames {
  std::string layout = "us";
  std::string variant;
  std::string model;
  std::string options;
  // "tr", "de(nodeadkeys)": the layout as the log lines name it.
  std::string describe() const;
  bool operator==(const KeymapNames&) const = default;
};

// The layout a compositor gives a new keyboard: XKB_DEFAULT_LAYOUT (with
// XKB_DEFAULT_VARIANT, _MODEL, _OPTIONS) when it is set, else the system's
// keyboard setting (the text of /etc/default/keyboard: XKBLAYOUT,
// XKBVARIANT, XKBMODEL, XKBOPTIONS), else "us". Of a list of layouts
// ("us,tr") the first, which a keyboard starts with.
KeymapNames keymap_names_from(const char* env_layout, const char* env_variant, const char* env_model,
                              const char* env_options, std::string_view default_keyboard_file);
// The same from this process's environment and /etc/default/keyboard.
KeymapNames session_keymap_names();

// A key as the log lines name it: "\"ж\" (U+0436)", "the key Return".
std::string describe_key(const Key& key);

// The keys the virtual keyboard has: the evdev codes below the buttons.
// Keymaps give keysyms to keys above them too (the multimedia keys' range,
// a Euro key), which the lookup leaves out.
inline constexpr unsigned KEYBOARD_FIRST_KEY = 1;   // KEY_ESC
inline constexpr unsigned KEYBOARD_KEY_END = 0x100; // BTN_MISC

// One key stroke: the evdev key code and the modifiers held around it.
struct KeyStroke {
  unsigned code = 0;
  bool shift = false;
  bool altgr = false;
  bool operator==(const KeyStroke&) const = default;
};

class KeymapLookup {
 public:
  // Compiles the keymap; throws std::runtime_error when XKB cannot.
  explicit KeymapLookup(const KeymapNames& names);
  KeymapLookup(const KeymapLookup&) = delete;
  KeymapLookup& operator=(const KeymapLookup&) = delete;
  ~KeymapLookup();

  // The stroke that types `key` in the keymap's first layout, with Caps
  // Lock on or off, or nothing when no key of the virtual keyboard types
  // that keysym or character without other modifiers than Shift and AltGr.
  std::optional<KeyStroke> find(const Key& key, bool caps_lock = false) const;
  // The keys to hold for Shift and AltGr (0 when the keymap has none).
  unsigned shift_code() const;
  unsigned altgr_code() const;
  const KeymapNames& names() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vt::platform
