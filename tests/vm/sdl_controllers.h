#pragma once

// What a game built on SDL2 sees: Debian's libSDL2-2.0.so.0, opened at run
// time (the test needs no SDL headers), with its game-controller layer.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vt::test {

struct SdlJoystick {
  std::string name;
  int vendor = 0, product = 0;
  bool game_controller = false;  // SDL has a mapping for it
  std::string controller_name;
  int controller_type = 0;       // SDL_GameControllerType; 1 is an Xbox 360 controller
};

class SdlControllers {
 public:
  static constexpr int XBOX360 = 1;
  static constexpr int BUTTON_A = 0;
  static constexpr int AXIS_LEFTX = 0, AXIS_LEFTY = 1;

  // Throws std::runtime_error when the library is missing or does not start.
  SdlControllers();
  SdlControllers(const SdlControllers&) = delete;
  SdlControllers& operator=(const SdlControllers&) = delete;
  ~SdlControllers();

  std::string version() const;
  // The joysticks SDL knows, after letting it look for up to `wait`.
  std::vector<SdlJoystick> joysticks(std::chrono::milliseconds wait);
  // Opens joystick `index` as a game controller; false when SDL refuses.
  bool open(int index);
  // The opened controller's button (0/1) and axis (-32768..32767, y down),
  // after processing pending events.
  int button(int which);
  int axis(int which);

 private:
  struct Api;
  std::unique_ptr<Api> api_;
  void* controller_ = nullptr;
};

}  // namespace vt::test
