#include "server/control/log_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string_view>

namespace vt::server {

std::string format_double(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";

  // Shortest round-trip digits, in scientific form: [-]d[.ddd]e(+|-)XX.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));

  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  const auto exponent_text = text.substr(e + 1);
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);

  if (exponent >= -4 && exponent < 16) {
    const int point = exponent + 1;  // digits before the decimal point
    const int count = static_cast<int>(digits.size());
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (point >= count) {
      out += digits;
      out.append(static_cast<std::size_t>(point - count), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
  }
  out += digits.front();
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  char exponent_buffer[16];
  std::snprintf(exponent_buffer, sizeof exponent_buffer, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  out += exponent_buffer;
  return out;
}

std::string format_number(const nlohmann::json& number) {
  if (number.is_number_unsigned()) return std::to_string(number.get<std::uint64_t>());
  if (number.is_number_integer()) return std::to_string(number.get<std::int64_t>());
  return format_double(number.get<double>());
}

namespace {

// Keeps a log line short whatever a client sends: the first
// LOGGED_VALUE_LIMIT bytes (never half a UTF-8 character or of a \xHH
// escape), then the mark.
std::string cut_for_log(std::string text, std::size_t original_size) {
  if (text.size() <= LOGGED_VALUE_LIMIT) return text;
  std::size_t end = LOGGED_VALUE_LIMIT;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  for (std::size_t back = 1; back <= 3 && back <= end; ++back) {
    if (text[end - back] == '\\' && text[end - back + 1] == 'x') {
      end -= back;
      break;
    }
  }
  text.resize(end);
  text += "...[cut, " + std::to_string(original_size) + " bytes in all]";
  return text;
}

std::string describe_uncut(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "None";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return format_number(value);
    case nlohmann::json::value_t::string: {
      std::string out;
      for (char c : value.get_ref<const std::string&>()) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\x%02x", u);
          out += escape;
        } else {
          out += c;
        }
      }
      return out;
    }
    default:
      return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace

std::string describe_value(const nlohmann::json& value) {
  std::string text = describe_uncut(value);
  const std::size_t size = value.is_string() ? value.get_ref<const std::string&>().size() : text.size();
  return cut_for_log(std::move(text), size);
}

std::string clock_stamp(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "[%H:%M:%S]", &local);
  return buffer;
}

}  // namespace vt::server
