#include "server/control/input_messages.h"

#include "server/control/gamepad_input.h"
#include "server/control/key_map.h"
#include "server/control/log_format.h"
#include "server/control/message_fields.h"
#include "server/control/value_conversion.h"

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace vt::server {
namespace {

using platform::MouseButton;

std::optional<MouseButton> pressable_button(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& name = value->get_ref<const std::string&>();
  if (name == "left") return MouseButton::left;
  if (name == "right") return MouseButton::right;
  if (name == "middle") return MouseButton::middle;
  return std::nullopt;
}

// A fraction of the screen in pixels, truncated toward zero.
int screen_pixel(double fraction, int extent, std::string_view name) {
  const double product = fraction * static_cast<double>(extent);
  if (!std::isfinite(product)) throw MalformedMessage(std::string(name) + " gives no finite pixel");
  const double truncated = std::trunc(product);
  if (!(truncated >= std::numeric_limits<int>::min() && truncated <= std::numeric_limits<int>::max())) {
    throw MalformedMessage(std::string(name) + " gives a pixel outside 32 bits");
  }
  return static_cast<int>(truncated);
}

void update_ocr(ServerState& state, const nlohmann::json& data, std::ostream& log) {
  require_object(data, "UpdateOCR");
  if (const auto* enabled = find_member(data, "enabled")) state.OCR_ENABLED = truth(*enabled);
  if (const auto* rect = find_member(data, "rect")) {
    if (!rect->is_object()) throw MalformedMessage("rect is not an object");
    OcrRect values;
    const std::array<std::string_view, 4> names{"x", "y", "w", "h"};
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto* value = find_member(*rect, names[i]);
      if (value == nullptr) throw MalformedMessage("rect lacks " + std::string(names[i]));
      // Refused here rather than stored to fail in every OCR cycle later.
      if (!value->is_number()) throw MalformedMessage("rect." + std::string(names[i]) + " is not a number");
      values[i] = *value;
    }
    state.OCR_RECT = std::move(values);
  }
  std::string line = "[OCR Config Updated] Enabled=";
  line += state.OCR_ENABLED ? "True" : "False";
  line += ", Rect=";
  if (state.OCR_RECT) {
    const OcrRect& r = *state.OCR_RECT;
    line += "(" + format_number(r[0]) + ", " + format_number(r[1]) + ", " + format_number(r[2]) + ", " +
            format_number(r[3]) + ")";
  } else {
    line += "None";
  }
  log << line << std::endl;
}

void mouse_move(ServerState& state, const nlohmann::json& data, std::ostream&) {
  require_object(data, "MouseMove");
  const int dx = integer_field(data, "dx", 0);
  const int dy = integer_field(data, "dy", 0);
  state.mouse->move_by(dx, dy);
}

void mouse_pos(ServerState& state, const nlohmann::json& data, std::ostream&) {
  require_object(data, "MousePos");
  const double x = float_field(data, "x", 0.0);
  const double y = float_field(data, "y", 0.0);
  const platform::ScreenSize size = state.mouse->screen_size();
  const int px = screen_pixel(x, size.width, "x");
  const int py = screen_pixel(y, size.height, "y");
  state.mouse->set_position(px, py);
}

void mouse_button(ServerState& state, const nlohmann::json& data, std::ostream& log, bool down) {
  require_object(data, down ? "MouseDown" : "MouseUp");
  const nlohmann::json* button = find_member(data, "button");
  // Written before the value is looked at, whatever it holds.
  log << clock_stamp(std::chrono::system_clock::now()) << (down ? " MouseDown: " : " MouseUp: ")
      << (button != nullptr ? describe_value(*button) : std::string("None")) << std::endl;
  if (const auto b = pressable_button(button)) {
    if (down) {
      state.mouse->press(*b);
    } else {
      state.mouse->release(*b);
    }
  }
}

void mouse_down(ServerState& state, const nlohmann::json& data, std::ostream& log) {
  mouse_button(state, data, log, true);
}

void mouse_up(ServerState& state, const nlohmann::json& data, std::ostream& log) {
  mouse_button(state, data, log, false);
}

void mouse_click(ServerState& state, const nlohmann::json& data, std::ostream&) {
  require_object(data, "MouseClick");
  const nlohmann::json* button = find_member(data, "button");
  if (button == nullptr || !button->is_string()) return;
  const auto& name = button->get_ref<const std::string&>();
  if (name == "left") {
    state.mouse->click(MouseButton::left);
  } else if (name == "right") {
    state.mouse->click(MouseButton::right);
  } else if (name == "scroll_up") {
    state.mouse->scroll(0, 1);
  } else if (name == "scroll_down") {
    state.mouse->scroll(0, -1);
  } else if (name == "scroll_left") {
    state.mouse->scroll(-1, 0);
  } else if (name == "scroll_right") {
    state.mouse->scroll(1, 0);
  }
}

// The key a "KeyDown"/"KeyUp" names, or none (the message then does nothing).
std::optional<platform::Key> key_of(const nlohmann::json& data, std::string_view type) {
  require_object(data, type);
  const nlohmann::json* key = find_member(data, "key");
  if (key == nullptr || !truth(*key)) return std::nullopt;
  if (!key->is_string()) throw MalformedMessage("key is not a string");
  return map_key(key->get_ref<const std::string&>());
}

void key_down(ServerState& state, const nlohmann::json& data, std::ostream&) {
  if (const auto key = key_of(data, "KeyDown")) state.keyboard->press(*key);
}

void key_up(ServerState& state, const nlohmann::json& data, std::ostream&) {
  if (const auto key = key_of(data, "KeyUp")) state.keyboard->release(*key);
}

void update_config(ServerState& state, const nlohmann::json& data, std::ostream& log) {
  require_object(data, "UpdateConfig");
  if (find_member(data, "scale") != nullptr) state.SCALE_FACTOR = float_field(data, "scale", 0.0);
  if (find_member(data, "quality") != nullptr) state.JPEG_QUALITY = integer_field(data, "quality", 0);
  log << "Config Updated: Scale=" << format_double(state.SCALE_FACTOR.load())
      << ", Quality=" << state.JPEG_QUALITY.load() << std::endl;
}

void gamepad_state(ServerState& state, const nlohmann::json& data, std::ostream&) {
  // Without a pad the message is not even read, so a malformed one is harmless.
  if (!state.GAMEPAD_AVAILABLE || !state.gamepad) return;
  process_gamepad(*state.gamepad, data);
}

using Handler = void (*)(ServerState&, const nlohmann::json&, std::ostream&);

// In the order in which a type is matched; the first match handles it.
constexpr std::array<std::pair<std::string_view, Handler>, 10> DISPATCH{{
    {"UpdateOCR", update_ocr},
    {"MouseMove", mouse_move},
    {"MousePos", mouse_pos},
    {"MouseDown", mouse_down},
    {"MouseUp", mouse_up},
    {"MouseClick", mouse_click},
    {"KeyDown", key_down},
    {"KeyUp", key_up},
    {"UpdateConfig", update_config},
    {"GamepadState", gamepad_state},
}};

}  // namespace

void process_input(ServerState& state, const nlohmann::json& message, std::ostream& log) {
  if (!message.is_object()) throw MalformedMessage("the message is not a JSON object");
  const nlohmann::json* type = find_member(message, "type");
  if (type == nullptr || !type->is_string()) return;
  static const nlohmann::json no_data = nlohmann::json::object();
  const nlohmann::json* data = find_member(message, "data");
  const std::string& name = type->get_ref<const std::string&>();
  for (const auto& [entry, handler] : DISPATCH) {
    if (entry == name) {
      handler(state, data != nullptr ? *data : no_data, log);
      return;
    }
  }
}

}  // namespace vt::server
