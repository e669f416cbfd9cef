#include "server/control/gamepad_input.h"

#include "server/control/message_fields.h"
#include "server/control/value_conversion.h"

#include <array>
#include <string_view>
#include <utility>

namespace vt::server {
namespace {

using platform::PadButton;

// In the order in which they are applied.
constexpr std::array<std::pair<std::string_view, PadButton>, 12> BUTTONS{{
    {"btn_a", PadButton::a},
    {"btn_b", PadButton::b},
    {"btn_x", PadButton::x},
    {"btn_y", PadButton::y},
    {"btn_lb", PadButton::left_shoulder},
    {"btn_rb", PadButton::right_shoulder},
    {"btn_start", PadButton::start},
    {"btn_back", PadButton::back},
    {"dpad_u", PadButton::dpad_up},
    {"dpad_d", PadButton::dpad_down},
    {"dpad_l", PadButton::dpad_left},
    {"dpad_r", PadButton::dpad_right},
}};

}  // namespace

void process_gamepad(platform::VirtualGamepad& pad, const nlohmann::json& data) {
  require_object(data, "GamepadState");
  const double lx = float_field(data, "lx", 0.0);
  const double ly = float_field(data, "ly", 0.0);
  const double rx = float_field(data, "rx", 0.0);
  const double ry = float_field(data, "ry", 0.0);
  pad.left_stick(lx, -ly);
  pad.right_stick(rx, -ry);
  pad.left_trigger(float_field(data, "trigger_l", 0.0));
  pad.right_trigger(float_field(data, "trigger_r", 0.0));
  for (const auto& [name, button] : BUTTONS) {
    const nlohmann::json* value = find_member(data, name);
    if (value != nullptr && truth(*value)) {
      pad.press(button);
    } else {
      pad.release(button);
    }
  }
  pad.submit();
}

}  // namespace vt::server
