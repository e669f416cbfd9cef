#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace vt::platform {

enum class MouseButton { left, right, middle };

// The keys that have names on the control channel.
enum class NamedKey {
  enter, backspace, space, esc, tab, shift, ctrl, alt,
  up, down, left, right, capslock, del, end, home, pageup, pagedown,
  f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12,
  win, insert, printscreen, menu,
};

// A key to press: a named key, or the key that types one Unicode character
// (case as given: U'A' types an upper-case A).
using Key = std::variant<NamedKey, char32_t>;

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

struct ScreenSize {
  int width = 0;
  int height = 0;
};

// Pointer injection and queries in the coordinates of the whole desktop,
// with the primary monitor's offset applied by the caller via screen_origin().
//
// Thread-safety: position() may be called from any thread at any time; every
// other member is called on the server's event-loop thread only.
// Failures throw std::runtime_error.
class MouseController {
 public:
  virtual ~MouseController() = default;
  virtual void move_by(int dx, int dy) = 0;
  // Places the pointer at (x, y) of the primary monitor; no clamping.
  virtual void set_position(int x, int y) = 0;
  // The pointer relative to the primary monitor's top-left corner; negative or
  // past the size when the pointer is on another monitor.
  virtual Point position() = 0;
  virtual void press(MouseButton button) = 0;
  virtual void release(MouseButton button) = 0;
  virtual void click(MouseButton button) = 0;
  // Wheel steps: positive dy scrolls up, negative down.
  virtual void scroll(int dx, int dy) = 0;
  // The primary monitor's size in pixels, queried anew on every call.
  virtual ScreenSize screen_size() = 0;
};

// Key injection. Called on the event-loop thread only; failures throw.
class KeyboardController {
 public:
  virtual ~KeyboardController() = default;
  virtual void press(const Key& key) = 0;
  virtual void release(const Key& key) = 0;
};

struct InputControllers {
  std::unique_ptr<MouseController> mouse;
  std::unique_ptr<KeyboardController> keyboard;
};

// Throws std::runtime_error when the desktop offers no input injection.
InputControllers make_input_controllers();

// What make_input_controllers() made, for the start-up line ("X11 (XTest)").
std::string input_backend();

}  // namespace vt::platform
