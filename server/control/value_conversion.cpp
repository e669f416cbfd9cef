#include "server/control/value_conversion.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <string>
#include <string_view>

namespace vt::server {
namespace {

std::string_view strip_blanks(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<int> whole_in_range(double truncated) {
  // Compared as doubles: both bounds of a 32-bit int are exact in a double.
  if (!(truncated >= std::numeric_limits<int>::min() && truncated <= std::numeric_limits<int>::max())) {
    return std::nullopt;
  }
  return static_cast<int>(truncated);
}

std::optional<int> parse_integer(std::string_view text) {
  text = strip_blanks(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  long long magnitude = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > static_cast<long long>(std::numeric_limits<int>::max()) + 1) return std::nullopt;
  }
  const long long value = negative ? -magnitude : magnitude;
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(value);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// [digits][.digits][(e|E)[sign]digits] with at least one mantissa digit.
bool is_decimal_notation(std::string_view s) {
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == s.size();
}

// strtod reads the decimal point of the C locale only when told so; the
// server never changes its locale, but a library it loads might.
locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

std::optional<double> parse_float(std::string_view text) {
  text = strip_blanks(text);
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  double magnitude = 0.0;
  if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity")) {
    magnitude = std::numeric_limits<double>::infinity();
  } else if (equals_ignoring_ascii_case(body, "nan")) {
    magnitude = std::numeric_limits<double>::quiet_NaN();
  } else if (is_decimal_notation(body)) {
    // Overflow gives infinity and underflow zero, as a number in the JSON
    // text itself would; strtod reports both through errno only.
    const std::string copy(body);
    magnitude = strtod_l(copy.c_str(), nullptr, c_locale());
  } else {
    return std::nullopt;
  }
  return negative ? -magnitude : magnitude;
}

}  // namespace

std::optional<int> to_integer(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::boolean:
      return value.get<bool>() ? 1 : 0;
    case T::number_integer: {
      const auto v = value.get<std::int64_t>();
      if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
      return static_cast<int>(v);
    }
    case T::number_unsigned: {
      const auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
      return static_cast<int>(v);
    }
    case T::number_float: {
      const double v = value.get<double>();
      if (!std::isfinite(v)) return std::nullopt;
      return whole_in_range(std::trunc(v));
    }
    case T::string:
      return parse_integer(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

std::optional<double> to_float(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case T::number_integer:
      return static_cast<double>(value.get<std::int64_t>());
    case T::number_unsigned:
      return static_cast<double>(value.get<std::uint64_t>());
    case T::number_float:
      return value.get<double>();
    case T::string:
      return parse_float(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

bool truth(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
      return false;
    case T::boolean:
      return value.get<bool>();
    case T::number_integer:
      return value.get<std::int64_t>() != 0;
    case T::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case T::number_float:
      return value.get<double>() != 0.0;  // NaN counts as true, as any nonzero
    case T::string:
      return !value.get_ref<const std::string&>().empty();
    case T::array:
    case T::object:
      return !value.empty();  // nlohmann's empty() covers containers only
    case T::binary:
      return !value.get_binary().empty();
    case T::discarded:
      return false;
  }
  return false;
}

}  // namespace vt::server
