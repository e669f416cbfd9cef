// Which key codes, with which of Shift and AltGr, the uinput keyboard sends
// for a key name or a character: read from XKB's own layouts, as a
// compositor reads the same layout.

#include "platform/linux/uinput_input.h"
#include "platform/linux/uinput_keymap.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <map>
#include <optional>
#include <string>

namespace vt::platform {
namespace {

struct LookupCase {
  const char* name;
  const char* layout;
  Key key;
  std::optional<KeyStroke> stroke;  // nothing: the layout cannot type it
  bool caps_lock = false;
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

constexpr KeyStroke plain(unsigned code) { return {code, false, false}; }
constexpr KeyStroke shifted(unsigned code) { return {code, true, false}; }
constexpr KeyStroke altgr(unsigned code) { return {code, false, true}; }

class KeymapLookupTable : public testing::TestWithParam<LookupCase> {
 protected:
  static const KeymapLookup& lookup(const std::string& layout) {
    static std::map<std::string, std::unique_ptr<KeymapLookup>> made;
    auto& one = made[layout];
    if (!one) one = std::make_unique<KeymapLookup>(KeymapNames{layout});
    return *one;
  }
};

TEST_P(KeymapLookupTable, FindsTheStrokeThatTypesTheKey) {
  const LookupCase& c = GetParam();
  const auto found = lookup(c.layout).find(c.key, c.caps_lock);
  ASSERT_EQ(found.has_value(), c.stroke.has_value()) << (found ? "found code " + std::to_string(found->code) : "none");
  if (!found) return;
  EXPECT_EQ(found->code, c.stroke->code);
  EXPECT_EQ(found->shift, c.stroke->shift);
  EXPECT_EQ(found->altgr, c.stroke->altgr);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeymapLookupTable,
    testing::Values(
        // Named keys: the keys of that name, on any layout.
        LookupCase{"us_enter", "us", NamedKey::enter, plain(KEY_ENTER)},
        LookupCase{"us_esc", "us", NamedKey::esc, plain(KEY_ESC)},
        LookupCase{"us_f5", "us", NamedKey::f5, plain(KEY_F5)},
        LookupCase{"us_f12", "us", NamedKey::f12, plain(KEY_F12)},
        LookupCase{"us_shift_is_the_left_one", "us", NamedKey::shift, plain(KEY_LEFTSHIFT)},
        LookupCase{"us_ctrl", "us", NamedKey::ctrl, plain(KEY_LEFTCTRL)},
        LookupCase{"us_alt", "us", NamedKey::alt, plain(KEY_LEFTALT)},
        LookupCase{"us_pageup", "us", NamedKey::pageup, plain(KEY_PAGEUP)},
        LookupCase{"us_pagedown", "us", NamedKey::pagedown, plain(KEY_PAGEDOWN)},
        LookupCase{"us_delete", "us", NamedKey::del, plain(KEY_DELETE)},
        LookupCase{"us_backspace", "us", NamedKey::backspace, plain(KEY_BACKSPACE)},
        LookupCase{"us_capslock", "us", NamedKey::capslock, plain(KEY_CAPSLOCK)},
        LookupCase{"us_left", "us", NamedKey::left, plain(KEY_LEFT)},
        LookupCase{"us_home_not_the_keypad", "us", NamedKey::home, plain(KEY_HOME)},
        LookupCase{"tr_enter", "tr", NamedKey::enter, plain(KEY_ENTER)},
        LookupCase{"tr_tab", "tr", NamedKey::tab, plain(KEY_TAB)},
        // Characters, on the level that types them.
        LookupCase{"us_a", "us", Key{U'a'}, plain(KEY_A)},
        LookupCase{"us_upper_A", "us", Key{U'A'}, shifted(KEY_A)},
        LookupCase{"us_digit_not_the_keypad", "us", Key{U'1'}, plain(KEY_1)},
        LookupCase{"us_plus_not_the_keypad", "us", Key{U'+'}, shifted(KEY_EQUAL)},
        LookupCase{"us_blank", "us", Key{U' '}, plain(KEY_SPACE)},
        LookupCase{"us_newline_is_enter", "us", Key{U'\n'}, plain(KEY_ENTER)},
        LookupCase{"us_has_no_c_cedilla", "us", Key{U'ç'}, std::nullopt},
        LookupCase{"us_has_no_euro", "us", Key{U'€'}, std::nullopt},
        LookupCase{"us_has_no_e_acute", "us", Key{U'é'}, std::nullopt},
        LookupCase{"tr_c_cedilla", "tr", Key{U'ç'}, plain(KEY_DOT)},
        LookupCase{"tr_upper_c_cedilla", "tr", Key{U'Ç'}, shifted(KEY_DOT)},
        LookupCase{"tr_g_breve", "tr", Key{U'ğ'}, plain(KEY_LEFTBRACE)},
        LookupCase{"tr_dotless_i", "tr", Key{U'ı'}, plain(KEY_I)},
        LookupCase{"tr_upper_I_is_shift_dotless", "tr", Key{U'I'}, shifted(KEY_I)},
        LookupCase{"tr_dotted_i", "tr", Key{U'i'}, plain(KEY_APOSTROPHE)},
        LookupCase{"tr_upper_dotted_I", "tr", Key{U'İ'}, shifted(KEY_APOSTROPHE)},
        LookupCase{"tr_o_diaeresis", "tr", Key{U'ö'}, plain(KEY_COMMA)},
        LookupCase{"tr_s_cedilla", "tr", Key{U'ş'}, plain(KEY_SEMICOLON)},
        LookupCase{"tr_u_diaeresis", "tr", Key{U'ü'}, plain(KEY_RIGHTBRACE)},
        LookupCase{"tr_euro_on_altgr", "tr", Key{U'€'}, altgr(KEY_E)},
        LookupCase{"tr_hash_on_altgr", "tr", Key{U'#'}, altgr(KEY_3)},
        LookupCase{"tr_level_four", "tr", Key{U'Û'}, (KeyStroke{KEY_U, true, true})},
        LookupCase{"tr_has_no_cyrillic", "tr", Key{U'ж'}, std::nullopt},
        // With Caps Lock on, Shift gives a letter's lower case.
        LookupCase{"caps_lock_lower_a", "us", Key{U'a'}, shifted(KEY_A), true},
        LookupCase{"caps_lock_upper_A", "us", Key{U'A'}, plain(KEY_A), true},
        LookupCase{"caps_lock_leaves_digits", "us", Key{U'1'}, plain(KEY_1), true},
        LookupCase{"caps_lock_upper_s_cedilla", "tr", Key{U'Ş'}, plain(KEY_SEMICOLON), true},
        LookupCase{"caps_lock_lower_g_breve", "tr", Key{U'ğ'}, shifted(KEY_LEFTBRACE), true}),
    [](const testing::TestParamInfo<LookupCase>& p) { return std::string(p.param.name); });

TEST(KeymapLookup, AltGrIsTheRightAltWhereTheLayoutHasIt) {
  EXPECT_EQ(KeymapLookup(KeymapNames{"tr"}).altgr_code(), static_cast<unsigned>(KEY_RIGHTALT));
  EXPECT_EQ(KeymapLookup(KeymapNames{"tr"}).shift_code(), static_cast<unsigned>(KEY_LEFTSHIFT));
}

TEST(KeymapLookup, ALayoutXkbDoesNotKnowIsRefused) {
  EXPECT_THROW(KeymapLookup(KeymapNames{"no-such-layout"}), std::runtime_error);
}

struct NamesCase {
  const char* name;
  const char* env_layout;
  const char* env_variant;
  const char* file;
  KeymapNames want;
};

void PrintTo(const NamesCase& c, std::ostream* os) { *os << c.name; }

class KeymapNamesTable : public testing::TestWithParam<NamesCase> {};

TEST_P(KeymapNamesTable, TakesTheLayoutANewKeyboardGets) {
  const NamesCase& c = GetParam();
  const KeymapNames got = keymap_names_from(c.env_layout, c.env_variant, nullptr, nullptr, c.file);
  EXPECT_EQ(got.layout, c.want.layout);
  EXPECT_EQ(got.variant, c.want.variant);
  EXPECT_EQ(got.model, c.want.model);
  EXPECT_EQ(got.options, c.want.options);
}

constexpr const char* DEBIAN_FILE =
    "# KEYBOARD CONFIGURATION FILE\n\n# Consult the keyboard(5) manual page.\n\n"
    "XKBMODEL=\"pc105\"\nXKBLAYOUT=\"tr\"\nXKBVARIANT=\"f\"\nXKBOPTIONS=\"\"\n\nBACKSPACE=\"guess\"\n";

INSTANTIATE_TEST_SUITE_P(
    Sources, KeymapNamesTable,
    testing::Values(
        NamesCase{"environment_first", "de", "nodeadkeys", DEBIAN_FILE, {"de", "nodeadkeys", "", ""}},
        NamesCase{"environment_without_variant", "tr", nullptr, DEBIAN_FILE, {"tr", "", "", ""}},
        NamesCase{"system_file", nullptr, nullptr, DEBIAN_FILE, {"tr", "f", "pc105", ""}},
        NamesCase{"empty_environment_counts_as_unset", "", "", DEBIAN_FILE, {"tr", "f", "pc105", ""}},
        NamesCase{"first_of_a_list", nullptr, nullptr, "XKBLAYOUT=us,tr\nXKBVARIANT=,f\n", {"us", "", "", ""}},
        NamesCase{"unquoted_with_comment", nullptr, nullptr, "XKBLAYOUT=fr # French\n", {"fr", "", "", ""}},
        NamesCase{"commented_out_is_not_set", nullptr, nullptr, "#XKBLAYOUT=\"fr\"\n", {"us", "", "", ""}},
        NamesCase{"nothing_is_us", nullptr, nullptr, "", {"us", "", "", ""}}),
    [](const testing::TestParamInfo<NamesCase>& p) { return std::string(p.param.name); });

struct AbsCase {
  const char* name;
  int x, width, value;
};

void PrintTo(const AbsCase& c, std::ostream* os) { *os << c.name; }

class AbsValueTable : public testing::TestWithParam<AbsCase> {};

// The compositor turns the value back into a pixel as value * width / span.
TEST_P(AbsValueTable, LandsOnThePixelAsked) {
  const AbsCase& c = GetParam();
  EXPECT_EQ(uinput_abs_value(c.x, c.width), c.value);
  if (c.x >= 0 && c.x < c.width) {
    EXPECT_EQ(static_cast<long long>(c.value) * c.width / UINPUT_ABS_SPAN, c.x);
  }
}

INSTANTIATE_TEST_SUITE_P(Points, AbsValueTable,
                         testing::Values(AbsCase{"left_edge", 0, 1280, 25}, AbsCase{"middle", 640, 1280, 32793},
                                         AbsCase{"right_edge", 1279, 1280, 65510},
                                         AbsCase{"odd_width", 425, 850, 32806},
                                         AbsCase{"past_the_right_is_the_edge", 1280, 1280, 65535},
                                         AbsCase{"left_of_the_screen_is_the_edge", -8, 1280, 0}),
                         [](const testing::TestParamInfo<AbsCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace vt::platform
