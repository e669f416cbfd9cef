#pragma once

// Readable names for the cases of value-parameterised tests, as ctest and
// --gtest_filter see them ("control.unit.Mouse/Dispatch.InjectsAndLogs/MouseMoveDx5").

#include <cstdint>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace vt::test {

namespace detail {

inline const char* punctuation_word(char c) {
  switch (c) {
    case '-': return "Minus";
    case '+': return "Plus";
    case '.': return "Point";
    case '!': return "Bang";
    case '~': return "Tilde";
    case '@': return "At";
    case '#': return "Hash";
    case '$': return "Dollar";
    case '%': return "Percent";
    case '^': return "Caret";
    case '&': return "Amp";
    case '*': return "Star";
    case '/': return "Slash";
    case '\\': return "Backslash";
    case '=': return "Equals";
    case '?': return "Question";
    case '\'': return "Apostrophe";
    case '<': return "Less";
    case '>': return "Greater";
    case '|': return "Bar";
    case ';': return "Semicolon";
    case '`': return "Backtick";
    case '_': return "Underscore";
    case '(': return "Paren";
    case ')': return "CloseParen";
    default: return nullptr;
  }
}

// The words of the characters that separate the parts of structured text;
// spelled out only when a text has nothing else.
inline const char* separator_word(char c) {
  switch (c) {
    case ' ': return "Space";
    case '"': return "Quote";
    case ':': return "Colon";
    case ',': return "Comma";
    case '{': return "Brace";
    case '}': return "CloseBrace";
    case '[': return "Bracket";
    case ']': return "CloseBracket";
    default: return "Char";
  }
}

inline bool alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace detail

// The letters and digits of `text` in runs, each run capitalised; signs,
// points and other marks spelled out ("Minus", "Point", "Bang") so that -1, 1
// and 0.1 differ; "And" between two numbers; characters beyond ASCII as "U"
// and their code point in hex. Quotes, braces, brackets, colons, commas and
// blanks only separate, unless the text has nothing else. At most about 64
// characters; "Empty" for an empty text.
inline std::string case_name(std::string_view text) {
  std::string out;
  bool in_run = false;
  bool last_was_number = false;
  bool only_separators = true;
  for (std::size_t i = 0; i < text.size() && out.size() < 64;) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (detail::alnum(c)) {
      if (!in_run) {
        const bool number = c >= '0' && c <= '9';
        if (number && last_was_number) out += "And";
        out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        in_run = true;
      } else {
        out += static_cast<char>(c);
      }
      last_was_number = c >= '0' && c <= '9';
      only_separators = false;
      ++i;
      continue;
    }
    in_run = false;
    if (c >= 0x80) {
      // A UTF-8 sequence: its code point.
      std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      std::uint32_t code = length == 1 ? c : c & (0x7F >> length);
      for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
        code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      }
      std::ostringstream hex;
      hex << 'U' << std::uppercase << std::hex << code;
      out += hex.str();
      i += length;
      last_was_number = false;
      only_separators = false;
      continue;
    }
    if (const char* word = detail::punctuation_word(static_cast<char>(c))) {
      out += word;
      last_was_number = false;
      only_separators = false;
    }
    ++i;
  }
  if (only_separators && !text.empty()) {
    out.clear();
    for (char c : text.substr(0, 16)) out += detail::separator_word(c);
  }
  return out.empty() ? "Empty" : out;
}

// The parts separated by blanks, as one text for case_name.
template <class... Parts>
std::string describe(const Parts&... parts) {
  std::ostringstream text;
  ((text << parts << ' '), ...);
  return text.str();
}

// A control message without the words every message has ("type", "data").
inline std::string without_envelope(std::string message) {
  for (const std::string_view word : {"\"type\":", "\"data\":"}) {
    for (auto at = message.find(word); at != std::string::npos; at = message.find(word)) message.erase(at, word.size());
  }
  return message;
}

// A name generator for INSTANTIATE_TEST_SUITE_P: the case_name of the text
// that `text_of` gives for a case (a member pointer or a function). A name
// already given in the same table gets "Again" and a count.
//
// GoogleTest evaluates the generator expression anew for every case and names
// the cases of one table in order, from index 0, before the next table; so
// the names given so far are kept per kind of generator and start afresh at
// index 0.
template <class TextOf>
auto case_names(TextOf text_of) {
  return [text_of](const auto& info) {
    static std::set<std::string> given;
    if (info.index == 0) given.clear();
    const std::string name = case_name(std::invoke(text_of, info.param));
    std::string unique = name;
    for (int n = 2; !given.insert(unique).second; ++n) unique = name + "Again" + std::to_string(n);
    return unique;
  };
}

}  // namespace vt::test
