#pragma once

#include <cstdint>
#include <memory>

namespace vt::platform {

// Button flags of the Xbox 360 report.
enum class PadButton : std::uint16_t {
  dpad_up = 0x0001, dpad_down = 0x0002, dpad_left = 0x0004, dpad_right = 0x0008,
  start = 0x0010, back = 0x0020, left_shoulder = 0x0100, right_shoulder = 0x0200,
  a = 0x1000, b = 0x2000, x = 0x4000, y = 0x8000,
};

// A virtual Xbox 360 controller with a pending report. Sticks take -1..1
// (y up), triggers 0..1; values outside are clamped by the device. Used on
// the event-loop thread only; failures throw std::runtime_error.
class VirtualGamepad {
 public:
  virtual ~VirtualGamepad() = default;
  virtual void left_stick(double x, double y) = 0;
  virtual void right_stick(double x, double y) = 0;
  virtual void left_trigger(double value) = 0;
  virtual void right_trigger(double value) = 0;
  virtual void press(PadButton button) = 0;
  virtual void release(PadButton button) = 0;
  virtual void submit() = 0;
};

// Throws std::runtime_error with a readable text when no virtual pad can be made.
std::unique_ptr<VirtualGamepad> make_virtual_gamepad();

}  // namespace vt::platform
