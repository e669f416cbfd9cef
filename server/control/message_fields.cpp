#include "server/control/message_fields.h"

#include "server/control/malformed_message.h"
#include "server/control/value_conversion.h"

#include <string>

namespace vt::server {

const nlohmann::json& require_object(const nlohmann::json& data, std::string_view type) {
  if (!data.is_object()) throw MalformedMessage(std::string(type) + ": data is not an object");
  return data;
}

const nlohmann::json* find_member(const nlohmann::json& data, std::string_view name) {
  const auto it = data.find(name);
  return it == data.end() ? nullptr : &*it;
}

int integer_field(const nlohmann::json& data, std::string_view name, int fallback) {
  const nlohmann::json* value = find_member(data, name);
  if (value == nullptr) return fallback;
  const auto converted = to_integer(*value);
  if (!converted) throw MalformedMessage(std::string(name) + " is not a whole number within 32 bits");
  return *converted;
}

double float_field(const nlohmann::json& data, std::string_view name, double fallback) {
  const nlohmann::json* value = find_member(data, name);
  if (value == nullptr) return fallback;
  const auto converted = to_float(*value);
  if (!converted) throw MalformedMessage(std::string(name) + " is not a number");
  return *converted;
}

}  // namespace vt::server
