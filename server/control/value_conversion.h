#pragma once

#include <nlohmann/json.hpp>

#include <optional>

namespace vt::server {

// The three ways every field of an inbound control message is read. Each is a
// pure function of the JSON value; an empty optional means the value cannot be
// converted, which makes its message malformed.

// A number truncated toward zero, true/false as 1/0, or a string that holds an
// optionally signed decimal whole number with ASCII blanks around it. The
// result is an `int`: anything outside its range fails rather than wraps.
std::optional<int> to_integer(const nlohmann::json& value);

// A number, true/false as 1.0/0.0, or a string in ordinary decimal notation
// (sign, fraction, exponent, ASCII blanks around it) or naming infinity or
// not-a-number. Non-finite results pass; the caller decides where they fail.
std::optional<double> to_float(const nlohmann::json& value);

// False for false, null, a zero number, and an empty string, array or object;
// true for everything else (a string holding "0" or "false" included).
bool truth(const nlohmann::json& value);

}  // namespace vt::server
