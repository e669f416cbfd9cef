#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <string>

namespace vt::server {

// The shortest decimal text that reads back as `value`; a whole value keeps
// its point and one zero ("1.0"), exponents from 16 up and below -4 are
// written as "1e+16" and "1e-05"; "inf", "-inf", "nan" otherwise.
std::string format_double(double value);

// A JSON number as it was received: an integer whole, a double as
// format_double writes it.
std::string format_number(const nlohmann::json& number);

// Longest text of one value in a log line, in bytes, before it is cut.
constexpr std::size_t LOGGED_VALUE_LIMIT = 200;

// A value of an inbound message for a log line: a string as its text (control
// characters escaped, so that no value can start a line of its own), numbers
// as format_number, booleans "True"/"False", null "None", containers as JSON.
// A text longer than LOGGED_VALUE_LIMIT is cut there (at a character
// boundary) and marked "...[cut, N bytes in all]", N the size of the string
// as sent (of the JSON text for containers): a client cannot make one
// message cost more than a short line of log.
std::string describe_value(const nlohmann::json& value);

// "[HH:MM:SS]" of `when` in local time, 24-hour clock.
std::string clock_stamp(std::chrono::system_clock::time_point when);

}  // namespace vt::server
