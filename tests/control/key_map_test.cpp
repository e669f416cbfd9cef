#include "server/control/key_map.h"

#include "recording_input.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vt::server {
namespace {

struct KeyCase {
  std::string text;
  std::optional<std::string> expected;  // as test::key_name writes it
};

class MapKey : public testing::TestWithParam<KeyCase> {};

TEST_P(MapKey, NamesAnyCaseOrOneCharacter) {
  const auto& c = GetParam();
  const auto key = map_key(c.text);
  ASSERT_EQ(key.has_value(), c.expected.has_value()) << c.text;
  if (key) {
    EXPECT_EQ(test::key_name(*key), *c.expected) << c.text;
  }
}

// Every one of the names, in the case the table writes it.
INSTANTIATE_TEST_SUITE_P(
    Names, MapKey,
    testing::Values(KeyCase{"enter", "enter"}, KeyCase{"backspace", "backspace"}, KeyCase{"space", "space"},
                    KeyCase{"esc", "esc"}, KeyCase{"tab", "tab"}, KeyCase{"shift", "shift"},
                    KeyCase{"ctrl", "ctrl"}, KeyCase{"alt", "alt"}, KeyCase{"up", "up"}, KeyCase{"down", "down"},
                    KeyCase{"left", "left"}, KeyCase{"right", "right"}, KeyCase{"capslock", "capslock"},
                    KeyCase{"delete", "delete"}, KeyCase{"end", "end"}, KeyCase{"home", "home"},
                    KeyCase{"pageup", "pageup"}, KeyCase{"pagedown", "pagedown"}, KeyCase{"f1", "f1"},
                    KeyCase{"f2", "f2"}, KeyCase{"f3", "f3"}, KeyCase{"f4", "f4"}, KeyCase{"f5", "f5"},
                    KeyCase{"f6", "f6"}, KeyCase{"f7", "f7"}, KeyCase{"f8", "f8"}, KeyCase{"f9", "f9"},
                    KeyCase{"f10", "f10"}, KeyCase{"f11", "f11"}, KeyCase{"f12", "f12"},
                    KeyCase{"win", "win"}, KeyCase{"meta", "win"}, KeyCase{"super", "win"},
                    KeyCase{"insert", "insert"}, KeyCase{"printscreen", "printscreen"}, KeyCase{"menu", "menu"}));

INSTANTIATE_TEST_SUITE_P(
    OtherCases, MapKey,
    testing::Values(KeyCase{"ENTER", "enter"}, KeyCase{"F5", "f5"}, KeyCase{"PageDown", "pagedown"},
                    KeyCase{"CapsLock", "capslock"}, KeyCase{"Esc", "esc"},
                    KeyCase{"Meta", "win"}, KeyCase{"PrintScreen", "printscreen"},
                    // The Kelvin sign lower-cases to an ASCII k.
                    KeyCase{"BAC\u212ASPACE", "backspace"}));

INSTANTIATE_TEST_SUITE_P(
    Characters, MapKey,
    testing::Values(KeyCase{"a", "U+0061"}, KeyCase{"A", "U+0041"}, KeyCase{" ", "U+0020"}, KeyCase{"5", "U+0035"},
                    KeyCase{"\u00f6", "U+00F6"}, KeyCase{"\u015f", "U+015F"}, KeyCase{"\u0130", "U+0130"},
                    KeyCase{"\u0131", "U+0131"}, KeyCase{"\u20ac", "U+20AC"}, KeyCase{"\U0001F600", "U+1F600"},
                    KeyCase{"\n", "U+000A"}, KeyCase{"\u212A", "U+212A"}));

INSTANTIATE_TEST_SUITE_P(
    NoKey, MapKey,
    testing::Values(KeyCase{"escape", std::nullopt}, KeyCase{"ab", std::nullopt}, KeyCase{"", std::nullopt},
                    KeyCase{"f13", std::nullopt}, KeyCase{"windows", std::nullopt}, KeyCase{" enter", std::nullopt},
                    KeyCase{"page up", std::nullopt}, KeyCase{"\u00f6\u00f6", std::nullopt},
                    // A letter with a combining mark is two code points.
                    KeyCase{"e\u0301", std::nullopt}, KeyCase{"\u0130nter", std::nullopt}));

}  // namespace
}  // namespace vt::server
