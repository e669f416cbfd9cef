#include "server/control/key_map.h"

#include <array>
#include <string>
#include <utility>

namespace vt::server {
namespace {

using platform::NamedKey;

constexpr std::array<std::pair<std::string_view, NamedKey>, 36> KEY_NAMES{{
    {"enter", NamedKey::enter},       {"backspace", NamedKey::backspace}, {"space", NamedKey::space},
    {"esc", NamedKey::esc},           {"tab", NamedKey::tab},             {"shift", NamedKey::shift},
    {"ctrl", NamedKey::ctrl},         {"alt", NamedKey::alt},             {"up", NamedKey::up},
    {"down", NamedKey::down},         {"left", NamedKey::left},           {"right", NamedKey::right},
    {"capslock", NamedKey::capslock}, {"delete", NamedKey::del},          {"end", NamedKey::end},
    {"home", NamedKey::home},         {"pageup", NamedKey::pageup},       {"pagedown", NamedKey::pagedown},
    {"f1", NamedKey::f1},             {"f2", NamedKey::f2},               {"f3", NamedKey::f3},
    {"f4", NamedKey::f4},             {"f5", NamedKey::f5},               {"f6", NamedKey::f6},
    {"f7", NamedKey::f7},             {"f8", NamedKey::f8},               {"f9", NamedKey::f9},
    {"f10", NamedKey::f10},           {"f11", NamedKey::f11},             {"f12", NamedKey::f12},
    // The keys a phone has no way to type, for the page's key bar; "meta" and "super" are what other
    // systems call the Windows key.
    {"win", NamedKey::win},           {"meta", NamedKey::win},            {"super", NamedKey::win},
    {"insert", NamedKey::insert},     {"printscreen", NamedKey::printscreen}, {"menu", NamedKey::menu},
}};

// Decodes exactly one code point; empty when `text` holds more or less.
std::optional<char32_t> single_code_point(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  char32_t cp = 0;
  if (lead < 0x80) {
    length = 1;
    cp = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (text.size() != length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  return cp;
}

// Lower-cases what can turn a string into a key name: ASCII capitals, and
// the Kelvin sign, whose lower case is the ASCII k. Anything else non-ASCII
// keeps the string out of the table, since every name is plain ASCII.
std::optional<std::string> lower_for_lookup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (text.substr(i, 3) == "\u212A") {
      out += 'k';
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::optional<platform::Key> map_key(std::string_view text) {
  if (const auto lowered = lower_for_lookup(text)) {
    for (const auto& [name, key] : KEY_NAMES) {
      if (name == *lowered) return platform::Key{key};
    }
  }
  if (const auto cp = single_code_point(text)) return platform::Key{*cp};
  return std::nullopt;
}

}  // namespace vt::server
