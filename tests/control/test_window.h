#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vt::test {

// What a focused X window was sent, as an application would read it.
struct InputEvent {
  enum class Kind { key_press, key_release, button_press, button_release };
  Kind kind = Kind::key_press;
  unsigned long keysym = 0;  // key events: the keysym the press looks up to
  std::string text;          // key presses: the UTF-8 text it types
  unsigned button = 0;       // button events: 1 left, 2 middle, 3 right, 4/5 wheel
  bool operator==(const InputEvent&) const = default;
};

std::string describe(const InputEvent& e);

// A window that covers the whole screen of `display` and holds the input
// focus, recording key and button events. Text is looked up in UTF-8 with
// Xlib's own input method. Xlib stays in the .cpp.
class TestWindow {
 public:
  explicit TestWindow(const std::string& display);
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;
  ~TestWindow();

  // The next key or button event, or nothing within `timeout`.
  std::optional<InputEvent> next(std::chrono::milliseconds timeout);
  // Every event until none has come for `quiet`.
  std::vector<InputEvent> collect(std::chrono::milliseconds quiet);
  // The pointer relative to the screen's top-left corner.
  std::pair<int, int> pointer();
  // Whether Caps Lock is locked on.
  bool caps_lock();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vt::test
