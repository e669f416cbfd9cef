#pragma once

// Looks and texts of the launcher window: the two palettes, the fonts, the
// window size, the text table in English and Turkish, and the rules that pick
// a look from the desktop's colour-scheme preference and a language from the
// user's locale. Plain data and pure functions; nothing here touches a widget.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vt::launcher {

// Colours as "#rrggbb" texts, except `qr_fill` of the dark look, which is the
// colour name "white". Both palettes have the same keys.
struct Palette {
  const char* bg;
  const char* panel;
  const char* input_bg;
  const char* accent;
  const char* accent_hover;
  const char* text;
  const char* text_dim;
  const char* text_muted;
  const char* success;
  const char* warning;
  const char* danger;
  const char* border;
  const char* qr_fill;
  const char* qr_bg;
  const char* btn_start_text;
  const char* feature_bg;
  const char* feature_border;
};

extern const Palette DARK_THEME;
extern const Palette LIGHT_THEME;

// The colours that stand outside the palettes.
inline constexpr const char* BETA_TEXT = "#000";
inline constexpr const char* STOP_FILL_DARK = "#2a1520";
inline constexpr const char* STOP_FILL_LIGHT = "#fce8ec";

// Font families; the toolkit substitutes a similar family when one is missing.
inline constexpr const char* FONT = "Segoe UI";
inline constexpr const char* FONT_MONO = "Cascadia Code";

// The launcher window is always W by H pixels.
inline constexpr int W = 800;
inline constexpr int H = 500;

// Language ("en", "tr") to text key to UTF-8 text. Both tables hold the same
// 30 keys.
using TextTable = std::map<std::string, std::string, std::less<>>;
extern const std::map<std::string, TextTable, std::less<>> STRINGS;

// The text shown for `key` in `lang`: the table of `lang`, or the English one
// when there is no table for `lang`; the key itself when that table lacks it.
std::string lookup_text(std::string_view lang, std::string_view key);

// "tr" when the locale code begins with "tr" in any letter case, else "en".
std::string lang_from_locale_code(std::string_view code);

// The locale code that decides the language of messages: the first non-empty
// of LC_ALL, LC_MESSAGES and LANG, as POSIX orders them; empty when none is set.
std::string locale_code_from_environment();

// What the desktop says about its colour scheme. The freedesktop appearance
// portal answers 0 (no preference), 1 (prefer dark) or 2 (prefer light); GNOME's
// setting is a text such as "'prefer-light'" as its tool prints it.
struct ColorSchemeAnswers {
  std::optional<unsigned> portal;
  std::optional<std::string> gnome;
};

// True only when the desktop asks for the light look: the portal's answer when
// it states a preference, else GNOME's setting; dark when neither says light.
bool light_from_color_scheme(const ColorSchemeAnswers& answers);

// Asks the running desktop (portal over the session bus, then GNOME's setting).
// Never fails; answers false when no desktop session can be asked.
bool is_windows_light_theme();

// Floor division, as the window placement rules need for negative differences.
constexpr int floor_div(int a, int b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

}  // namespace vt::launcher
