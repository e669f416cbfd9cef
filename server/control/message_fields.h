#pragma once

// Reading the fields of a control message's `data`; shared by the handlers.

#include <nlohmann/json.hpp>

#include <string_view>

namespace vt::server {

// `data` itself, or MalformedMessage when it is not an object.
const nlohmann::json& require_object(const nlohmann::json& data, std::string_view type);

// The member `name` of the object `data`, or nullptr when absent.
const nlohmann::json* find_member(const nlohmann::json& data, std::string_view name);

// The member converted, `fallback` when absent, MalformedMessage when present
// and not convertible.
int integer_field(const nlohmann::json& data, std::string_view name, int fallback);
double float_field(const nlohmann::json& data, std::string_view name, double fallback);

}  // namespace vt::server
