#pragma once

#include "platform/clipboard.h"
#include "platform/gamepad.h"
#include "platform/input.h"
#include "platform/pointer_watcher.h"
#include "platform/screen_grabber.h"

#include <memory>

namespace vt::server {

class PointerFanout;

// The PC's devices, made by start-up and kept for the life of the process:
// the input that control messages inject and the screen grabber that the
// video feed and the OCR loops share.
struct Devices {
  std::unique_ptr<platform::VirtualGamepad> gamepad;
  bool GAMEPAD_AVAILABLE = false;

  std::unique_ptr<platform::MouseController> mouse;
  std::unique_ptr<platform::KeyboardController> keyboard;

  std::unique_ptr<platform::ScreenGrabber> camera;
  // Whether the PC has to allow the remote control and where that stands;
  // null where nobody is asked.
  platform::DesktopConsent (*consent)() = nullptr;

  // Where the PC's pointer is and how it looks, for the control connections:
  // one watcher, fanned out by the fan-out that the first connection makes
  // (event-loop thread only).
  std::unique_ptr<platform::PointerWatcher> pointer;
  std::shared_ptr<PointerFanout> pointer_fanout;
  // The PC's clipboard, which the page's text goes to and comes from.
  std::unique_ptr<platform::Clipboard> clipboard;
};

}  // namespace vt::server
