/*
 * Works out which evdev key, held with which of Shift and AltGr, produces a requested named key or
 * character in a given XKB layout. Settings text and environment values are first reduced to a
 * single layout choice, which the lookup's constructor compiles into a keymap. It then plays every
 * usable modifier combination over the key range on a scratch keyboard state and records the best
 * stroke per keysym and per character, once with Caps Lock off and once with it on. After
 * construction the tables are only read, so a lookup is a few map searches and never touches XKB
 * state.
 */
#include "platform/linux/uinput_keymap.h"

#include "platform/linux/keysyms.h"

#include <xkbcommon/xkbcommon.h>

#include <linux/input-event-codes.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace vt::platform {
namespace {

// XKB numbers keys as evdev codes plus 8.
constexpr unsigned EVDEV_OFFSET = 8;

// Without a comma, find() gives npos and substr() returns the whole string; "us,tr" gives "us" and
// ",tr" gives "".
std::string first_of_list(const std::string& list) { return list.substr(0, list.find(',')); }

// The value of `KEY=value` or `KEY="value"` in a shell-style settings file.
std::string setting(std::string_view text, std::string_view key) {
  std::istringstream lines{std::string(text)};
  std::string line, found;
  while (std::getline(lines, line)) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    std::string rest = line.substr(start + key.size());
    // The prefix test alone would also accept a longer name that begins with the key; requiring
    // '=' right after it rules that out.
    if (rest.empty() || rest[0] != '=') continue;
    rest.erase(0, 1);
    const auto comment = rest.find('#');
    // Only an unquoted value is cut at '#'; inside quotes the character belongs to the value.
    if (comment != std::string::npos && (rest.empty() || (rest[0] != '"' && rest[0] != '\''))) rest.erase(comment);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) rest.pop_back();
    // The size test keeps a lone quote from being taken as both the opening and the closing one.
    if (rest.size() >= 2 && (rest[0] == '"' || rest[0] == '\'') && rest.back() == rest[0]) {
      rest = rest.substr(1, rest.size() - 2);
    }
    found = rest;  // the last assignment wins, as in the shell
  }
  return found;
}

bool is_keypad(xkb_keysym_t sym) { return sym >= XKB_KEY_KP_Space && sym <= XKB_KEY_KP_9; }

struct ContextFree {
  void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
struct KeymapFree {
  void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
struct StateFree {
  void operator()(xkb_state* s) const { xkb_state_unref(s); }
};

}  // namespace

std::string KeymapNames::describe() const { return variant.empty() ? layout : layout + "(" + variant + ")"; }

// The layout decides which source is used, and the sources are never mixed: with env_layout "de"
// and no env_variant, the variant is empty even if the file sets XKBVARIANT. Likewise an
// environment variant without an environment layout is ignored.
KeymapNames keymap_names_from(const char* env_layout, const char* env_variant, const char* env_model,
                              const char* env_options, std::string_view default_keyboard_file) {
  KeymapNames names;
  // getenv() gives null for an unset variable; a variable set to an empty string counts as unset
  // too.
  const auto given = [](const char* s) { return s != nullptr && s[0] != '\0'; };
  if (given(env_layout)) {
    names.layout = env_layout;
    names.variant = given(env_variant) ? env_variant : "";
    names.model = given(env_model) ? env_model : "";
    names.options = given(env_options) ? env_options : "";
  } else if (const std::string layout = setting(default_keyboard_file, "XKBLAYOUT"); !layout.empty()) {
    names.layout = layout;
    names.variant = setting(default_keyboard_file, "XKBVARIANT");
    names.model = setting(default_keyboard_file, "XKBMODEL");
    names.options = setting(default_keyboard_file, "XKBOPTIONS");
  }
  // A keyboard starts in its first group: its layout and that layout's variant.
  names.layout = first_of_list(names.layout);
  // Variants pair with layouts by position, so both lists are cut alike: "us,tr" with ",f" becomes
  // "us" with no variant, not "us" with "f". Model and options are not per layout and stay whole.
  names.variant = first_of_list(names.variant);
  if (names.layout.empty()) names.layout = "us";
  return names;
}

namespace {

// Each continuation byte carries six bits, the lead byte the rest. U+0436 takes the second branch:
// 0xC0 | 0x10 = 0xD0, then 0x80 | 0x36 = 0xB6.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

}  // namespace

std::string describe_key(const Key& key) {
  if (const auto* named = std::get_if<NamedKey>(&key)) {
    char name[64];
    if (xkb_keysym_get_name(named_keysym(*named), name, sizeof name) < 0) return "a named key";
    return std::string("the key ") + name;
  }
  const char32_t c = std::get<char32_t>(key);
  // Room for "U+", the eight hex digits a 32-bit value can need, and the terminator.
  char code[16];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
  // Control characters are named by their code only.
  if (c < 0x20 || c == 0x7F) return code;
  return "\"" + utf8(c) + "\" (" + code + ")";
}


KeymapNames session_keymap_names() {
  std::ifstream in("/etc/default/keyboard");
  std::stringstream text;
  // A file that cannot be opened leaves the text empty, so the choice falls to the environment or
  // to "us".
  if (in) text << in.rdbuf();
  return keymap_names_from(std::getenv("XKB_DEFAULT_LAYOUT"), std::getenv("XKB_DEFAULT_VARIANT"),
                           std::getenv("XKB_DEFAULT_MODEL"), std::getenv("XKB_DEFAULT_OPTIONS"), text.str());
}

struct KeymapLookup::Impl {
  KeymapNames names;
  std::unique_ptr<xkb_context, ContextFree> context;
  std::unique_ptr<xkb_keymap, KeymapFree> keymap;
  unsigned shift = 0, altgr = 0;  // evdev codes
  // The best stroke for each keysym and each character the first layout
  // types, without and with Caps Lock on: fewest modifiers, then the main
  // block before the keypad, then the lowest key code.
  std::map<xkb_keysym_t, KeyStroke> by_keysym[2];
  std::map<char32_t, KeyStroke> by_char[2];

  // Finds the modifier keys before collecting, because collect() skips the combinations whose key
  // code is still 0.
  void build() {
    std::unique_ptr<xkb_state, StateFree> state(xkb_state_new(keymap.get()));
    if (!state) throw std::runtime_error("cannot make a keyboard state");
    const xkb_keycode_t min = xkb_keymap_min_keycode(keymap.get());
    const xkb_keycode_t max = xkb_keymap_max_keycode(keymap.get());
    // The modifier keys, as level one of the first layout names them.
    xkb_mod_mask_t altgr_mask = 0;
    // Keymaps also give AltGr to keys that no keyboard has (<LVL3>): the
    // right Alt key is taken where it is AltGr.
    for (xkb_keycode_t k = std::max<xkb_keycode_t>(min, KEYBOARD_FIRST_KEY + EVDEV_OFFSET);
         k <= max && k < KEYBOARD_KEY_END + EVDEV_OFFSET; ++k) {
      const xkb_keysym_t* syms = nullptr;
      if (xkb_keymap_key_get_syms_by_level(keymap.get(), k, 0, 0, &syms) < 1) continue;
      const unsigned code = k - EVDEV_OFFSET;
      // A left Shift replaces a right one found earlier but not another left one, so the lowest
      // left Shift code is kept; a right Shift serves only when there is no left.
      if (syms[0] == XKB_KEY_Shift_L && (shift == 0 || shift == KEY_RIGHTSHIFT)) shift = code;
      if (syms[0] == XKB_KEY_Shift_R && shift == 0) shift = code;
      if (syms[0] == XKB_KEY_ISO_Level3_Shift && (altgr == 0 || code == KEY_RIGHTALT)) altgr = code;
    }
    if (altgr != 0) {
      // Which modifier AltGr sets in this keymap, as the compositor's state would see it.
      xkb_state_update_key(state.get(), altgr + EVDEV_OFFSET, XKB_KEY_DOWN);
      // Must be read between the press and the release, while the modifier is still down.
      altgr_mask = xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_DEPRESSED);
      xkb_state_update_key(state.get(), altgr + EVDEV_OFFSET, XKB_KEY_UP);
    }
    const xkb_mod_index_t shift_index = xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_SHIFT);
    // XKB_MOD_INVALID is no bit position; shifting by it would be undefined, so a missing modifier
    // becomes an empty mask.
    const xkb_mod_mask_t shift_mask = shift_index == XKB_MOD_INVALID ? 0 : (1u << shift_index);

    const xkb_mod_index_t lock_index = xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_CAPS);
    const xkb_mod_mask_t lock_mask = lock_index == XKB_MOD_INVALID ? 0 : (1u << lock_index);
    for (int caps = 0; caps < 2; ++caps) collect(*state, shift_mask, altgr_mask, caps == 1 ? lock_mask : 0, caps);
  }

  void collect(xkb_state& state, xkb_mod_mask_t shift_mask, xkb_mod_mask_t altgr_mask, xkb_mod_mask_t locked,
               int caps) {
    struct Ranked {
      KeyStroke stroke;
      int rank = 0;
    };
    std::map<xkb_keysym_t, Ranked> syms_seen;
    std::map<char32_t, Ranked> chars_seen;
    // The strict comparison keeps the first stroke on a tie. Keys are offered in ascending order
    // within a combination, and Shift alone comes before AltGr alone, so Shift wins between those
    // two at equal rank.
    const auto offer = [](auto& seen, auto what, const KeyStroke& s, int rank) {
      auto [it, fresh] = seen.try_emplace(what, Ranked{s, rank});
      if (!fresh && rank < it->second.rank) it->second = Ranked{s, rank};
    };
    const xkb_keycode_t min = xkb_keymap_min_keycode(keymap.get());
    const xkb_keycode_t max = xkb_keymap_max_keycode(keymap.get());
    for (int combo = 0; combo < 4; ++combo) {
      const bool with_shift = (combo & 1) != 0;
      const bool with_altgr = (combo & 2) != 0;
      if ((with_shift && shift == 0) || (with_altgr && altgr == 0)) continue;
      const xkb_mod_mask_t mods = (with_shift ? shift_mask : 0) | (with_altgr ? altgr_mask : 0);
      // Caps Lock goes in as a locked modifier, apart from the held ones, and the zeros at the end
      // keep the state in the first layout.
      xkb_state_update_mask(&state, mods, 0, locked, 0, 0, 0);
      for (xkb_keycode_t k = min; k <= max; ++k) {
        // In XKB numbering the accepted keys are 9 to 263, that is evdev 1 to 255.
        if (k < KEYBOARD_FIRST_KEY + EVDEV_OFFSET || k >= KEYBOARD_KEY_END + EVDEV_OFFSET) continue;
        // This also drops keys with no layout at all, for which XKB returns an invalid index
        // rather than 0.
        if (xkb_state_key_get_layout(&state, k) != 0) continue;
        const xkb_keysym_t sym = xkb_state_key_get_one_sym(&state, k);
        if (sym == XKB_KEY_NoSymbol) continue;
        const KeyStroke stroke{k - EVDEV_OFFSET, with_shift, with_altgr};
        // Doubling the modifier count makes one modifier outweigh the keypad: a plain main key
        // ranks 0, a plain keypad key 1, a shifted main key 2 and a shifted keypad key 3.
        const int rank = ((with_shift ? 1 : 0) + (with_altgr ? 1 : 0)) * 2 + (is_keypad(sym) ? 1 : 0);
        offer(syms_seen, sym, stroke, rank);
        const std::uint32_t c = xkb_state_key_get_utf32(&state, k);
        if (c != 0) offer(chars_seen, static_cast<char32_t>(c), stroke, rank);
      }
    }
    for (const auto& [sym, r] : syms_seen) by_keysym[caps].emplace(sym, r.stroke);
    for (const auto& [c, r] : chars_seen) by_char[caps].emplace(c, r.stroke);
  }
};

KeymapLookup::KeymapLookup(const KeymapNames& names) : impl_(std::make_unique<Impl>()) {
  impl_->names = names;
  // Without this flag XKB could fill the names passed as null below from the environment, mixing
  // in settings that the chosen names leave out.
  impl_->context.reset(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  if (!impl_->context) throw std::runtime_error("cannot start XKB");
  // A layout XKB cannot compile is reported by the caller, in its own words.
  xkb_context_set_log_level(impl_->context.get(), XKB_LOG_LEVEL_CRITICAL);
  // The pointers borrow from `names`, which outlives the compile call; null asks XKB for its
  // default.
  const xkb_rule_names rules{nullptr, names.model.empty() ? nullptr : names.model.c_str(), names.layout.c_str(),
                             names.variant.empty() ? nullptr : names.variant.c_str(),
                             names.options.empty() ? nullptr : names.options.c_str()};
  impl_->keymap.reset(xkb_keymap_new_from_names(impl_->context.get(), &rules, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (!impl_->keymap) throw std::runtime_error("XKB has no keyboard layout " + names.describe());
  impl_->build();
}

// Defined here because destroying impl_ needs the complete Impl, which the header only declares.
KeymapLookup::~KeymapLookup() = default;

// A named key is looked up by keysym alone. A character tries its primary keysym, then the
// alternate, and last the table of typed characters.
std::optional<KeyStroke> KeymapLookup::find(const Key& key, bool caps_lock) const {
  const auto& by_keysym = impl_->by_keysym[caps_lock ? 1 : 0];
  const auto& by_char = impl_->by_char[caps_lock ? 1 : 0];
  const auto by_sym = [&](KeysymValue sym) -> std::optional<KeyStroke> {
    // Zero is XKB's "no symbol", so a key without a keysym counts as not found.
    if (sym == 0) return std::nullopt;
    auto it = by_keysym.find(sym);
    if (it == by_keysym.end()) return std::nullopt;
    return it->second;
  };
  if (const auto* named = std::get_if<NamedKey>(&key)) return by_sym(named_keysym(*named));
  const char32_t c = std::get<char32_t>(key);
  const CharKeysyms syms = char_keysyms(c);
  if (auto s = by_sym(syms.primary)) return s;
  if (auto s = by_sym(syms.alternate)) return s;
  // Layouts name most characters by legacy keysyms: what the key types counts.
  auto it = by_char.find(c);
  if (it == by_char.end()) return std::nullopt;
  return it->second;
}

// Like the codes in the strokes, these are evdev codes, with XKB's offset of 8 already taken off.
unsigned KeymapLookup::shift_code() const { return impl_->shift; }
unsigned KeymapLookup::altgr_code() const { return impl_->altgr; }
const KeymapNames& KeymapLookup::names() const { return impl_->names; }

}  // namespace vt::platform
