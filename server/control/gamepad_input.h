#pragma once

#include "platform/gamepad.h"

#include <nlohmann/json.hpp>

namespace vt::server {

// Sets the whole state of `pad` from the `data` of one "GamepadState"
// message and submits it once: absent sticks and triggers are 0, absent
// buttons released, the y axes negated (the message's y grows downward).
// Throws MalformedMessage when a stick or trigger value is no number, before
// submitting; a failing pad call throws its own error.
void process_gamepad(platform::VirtualGamepad& pad, const nlohmann::json& data);

}  // namespace vt::server
