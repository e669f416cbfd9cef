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
#include <type_traits>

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

void update_ocr(OcrSettings& settings, const nlohmann::json& data, std::ostream& log) {
  require_object(data, "UpdateOCR");
  if (const auto* enabled = find_member(data, "enabled")) settings.OCR_ENABLED = truth(*enabled);
  if (const auto* rect = find_member(data, "rect")) {
    if (!rect->is_object()) throw MalformedMessage("rect is not an object");
    OcrRect values;
    const std::array<std::string_view, 4> names{"x", "y", "w", "h"};
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto* value = find_member(*rect, names[i]);
      if (value == nullptr) throw MalformedMessage("rect lacks " + std::string(names[i]));
      // Refused here rather than stored to fail in every OCR cycle later.
      if (!value->is_number()) throw MalformedMessage("rect." + std::string(names[i]) + " is not a number");
      values[i] = {value->get<double>(), format_number(*value)};
    }
    settings.OCR_RECT = std::move(values);
  }
  std::string line = "[OCR Config Updated] Enabled=";
  line += settings.OCR_ENABLED ? "True" : "False";
  line += ", Rect=";
  if (settings.OCR_RECT) {
    const OcrRect& r = *settings.OCR_RECT;
    line += "(" + r[0].text + ", " + r[1].text + ", " + r[2].text + ", " + r[3].text + ")";
  } else {
    line += "None";
  }
  log << line << std::endl;
}

void mouse_move(Devices& devices, const nlohmann::json& data, std::ostream&) {
  require_object(data, "MouseMove");
  const int dx = integer_field(data, "dx", 0);
  const int dy = integer_field(data, "dy", 0);
  devices.mouse->move_by(dx, dy);
}

void mouse_pos(Devices& devices, const nlohmann::json& data, std::ostream&) {
  require_object(data, "MousePos");
  const double x = float_field(data, "x", 0.0);
  const double y = float_field(data, "y", 0.0);
  const platform::ScreenSize size = devices.mouse->screen_size();
  const int px = screen_pixel(x, size.width, "x");
  const int py = screen_pixel(y, size.height, "y");
  devices.mouse->set_position(px, py);
}

void mouse_button(Devices& devices, const nlohmann::json& data, std::ostream& log, bool down) {
  require_object(data, down ? "MouseDown" : "MouseUp");
  const nlohmann::json* button = find_member(data, "button");
  // Written before the value is looked at, whatever it holds.
  log << clock_stamp(std::chrono::system_clock::now()) << (down ? " MouseDown: " : " MouseUp: ")
      << (button != nullptr ? describe_value(*button) : std::string("None")) << std::endl;
  if (const auto b = pressable_button(button)) {
    if (down) {
      devices.mouse->press(*b);
    } else {
      devices.mouse->release(*b);
    }
  }
}

void mouse_down(Devices& devices, const nlohmann::json& data, std::ostream& log) {
  mouse_button(devices, data, log, true);
}

void mouse_up(Devices& devices, const nlohmann::json& data, std::ostream& log) {
  mouse_button(devices, data, log, false);
}

void mouse_click(Devices& devices, const nlohmann::json& data, std::ostream&) {
  require_object(data, "MouseClick");
  const nlohmann::json* button = find_member(data, "button");
  if (button == nullptr || !button->is_string()) return;
  const auto& name = button->get_ref<const std::string&>();
  if (name == "left") {
    devices.mouse->click(MouseButton::left);
  } else if (name == "right") {
    devices.mouse->click(MouseButton::right);
  } else if (name == "scroll_up") {
    devices.mouse->scroll(0, 1);
  } else if (name == "scroll_down") {
    devices.mouse->scroll(0, -1);
  } else if (name == "scroll_left") {
    devices.mouse->scroll(-1, 0);
  } else if (name == "scroll_right") {
    devices.mouse->scroll(1, 0);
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

void key_down(Devices& devices, const nlohmann::json& data, std::ostream&) {
  if (const auto key = key_of(data, "KeyDown")) devices.keyboard->press(*key);
}

void key_up(Devices& devices, const nlohmann::json& data, std::ostream&) {
  if (const auto key = key_of(data, "KeyUp")) devices.keyboard->release(*key);
}

void update_config(FeedSettings& feed, const nlohmann::json& data, std::ostream& log) {
  require_object(data, "UpdateConfig");
  if (find_member(data, "scale") != nullptr) feed.SCALE_FACTOR = float_field(data, "scale", 0.0);
  if (find_member(data, "quality") != nullptr) feed.JPEG_QUALITY = integer_field(data, "quality", 0);
  log << "Config Updated: Scale=" << format_double(feed.SCALE_FACTOR.load())
      << ", Quality=" << feed.JPEG_QUALITY.load() << std::endl;
}

void gamepad_state(Devices& devices, const nlohmann::json& data, std::ostream&) {
  // Without a pad the message is not even read, so a malformed one is harmless.
  if (!devices.GAMEPAD_AVAILABLE || !devices.gamepad) return;
  process_gamepad(*devices.gamepad, data);
}

using Handler = void (*)(const ControlTargets&, const nlohmann::json&, std::ostream&);

// The table's form of a handler of one part of the targets: it is handed
// that part only.
template <class Part, void (*Handle)(Part&, const nlohmann::json&, std::ostream&)>
void to(const ControlTargets& targets, const nlohmann::json& data, std::ostream& log) {
  if constexpr (std::is_same_v<Part, Devices>) {
    Handle(targets.devices, data, log);
  } else if constexpr (std::is_same_v<Part, FeedSettings>) {
    Handle(targets.feed, data, log);
  } else {
    static_assert(std::is_same_v<Part, OcrSettings>);
    Handle(targets.ocr, data, log);
  }
}

// In the order in which a type is matched; the first match handles it.
constexpr std::array<std::pair<std::string_view, Handler>, 10> DISPATCH{{
    {"UpdateOCR", to<OcrSettings, update_ocr>},
    {"MouseMove", to<Devices, mouse_move>},
    {"MousePos", to<Devices, mouse_pos>},
    {"MouseDown", to<Devices, mouse_down>},
    {"MouseUp", to<Devices, mouse_up>},
    {"MouseClick", to<Devices, mouse_click>},
    {"KeyDown", to<Devices, key_down>},
    {"KeyUp", to<Devices, key_up>},
    {"UpdateConfig", to<FeedSettings, update_config>},
    {"GamepadState", to<Devices, gamepad_state>},
}};

}  // namespace

void process_input(const ControlTargets& targets, const nlohmann::json& message, std::ostream& log) {
  if (!message.is_object()) throw MalformedMessage("the message is not a JSON object");
  const nlohmann::json* type = find_member(message, "type");
  if (type == nullptr || !type->is_string()) return;
  static const nlohmann::json no_data = nlohmann::json::object();
  const nlohmann::json* data = find_member(message, "data");
  const std::string& name = type->get_ref<const std::string&>();
  for (const auto& [entry, handler] : DISPATCH) {
    if (entry == name) {
      handler(targets, data != nullptr ? *data : no_data, log);
      return;
    }
  }
}

}  // namespace vt::server
