#pragma once

#include "platform/gamepad.h"
#include "platform/input.h"
#include "platform/screen_grabber.h"

#include <memory>

namespace vt::server {

// The PC's devices, made by start-up and kept for the life of the process:
// the input that control messages inject and the screen grabber that the
// video feed and the OCR loops share.
struct Devices {
  std::unique_ptr<platform::VirtualGamepad> gamepad;
  bool GAMEPAD_AVAILABLE = false;

  std::unique_ptr<platform::MouseController> mouse;
  std::unique_ptr<platform::KeyboardController> keyboard;

  std::unique_ptr<platform::ScreenGrabber> camera;
};

}  // namespace vt::server
