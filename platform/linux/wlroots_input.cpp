// Input on a Wayland desktop that offers no remote-desktop interface. Its
// screen is captured through XWayland, so the screen size comes from there
// too; VELMORA_SCREEN_SIZE ("2560x1440") names it where that is wrong or
// missing.

#include "platform/linux/uinput_input.h"
#include "platform/linux/wlroots_backend.h"
#include "platform/linux/x11_backends.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>

namespace vt::platform {
namespace {

constexpr ScreenSize FALLBACK_SIZE{1920, 1080};

std::optional<ScreenSize> size_from_environment() {
  const char* text = std::getenv("VELMORA_SCREEN_SIZE");
  if (text == nullptr) return std::nullopt;
  int w = 0, h = 0;
  char end = 0;
  if (std::sscanf(text, "%dx%d%c", &w, &h, &end) != 2 || w <= 0 || h <= 0 || w > 65536 || h > 65536) {
    return std::nullopt;
  }
  return ScreenSize{w, h};
}

// Input for when nothing can inject: placements are remembered so that the
// feed's marker still follows the client, and nothing else happens.
class NoMouse final : public MouseController {
 public:
  explicit NoMouse(std::function<ScreenSize()> size) : size_(std::move(size)) {}
  void move_by(int dx, int dy) override { at_ = {at_.load().x + dx, at_.load().y + dy}; }
  void set_position(int x, int y) override { at_ = {x, y}; }
  Point position() override { return at_; }
  void press(MouseButton) override {}
  void release(MouseButton) override {}
  void click(MouseButton) override {}
  void scroll(int, int) override {}
  ScreenSize screen_size() override { return size_(); }

 private:
  std::function<ScreenSize()> size_;
  std::atomic<Point> at_{Point{}};
};

class NoKeyboard final : public KeyboardController {
 public:
  void press(const Key&) override {}
  void release(const Key&) override {}
};

}  // namespace

InputControllers make_wlroots_input(std::string& described) {
  // XTest's mouse reads the size; it is also the input when uinput fails.
  InputControllers xtest;
  std::string x11_failure;
  try {
    xtest = make_xtest_input();
  } catch (const std::exception& e) {
    x11_failure = e.what();
  }
  auto x11_mouse = std::make_shared<std::unique_ptr<MouseController>>(std::move(xtest.mouse));
  const std::optional<ScreenSize> given = size_from_environment();
  std::string size_source;
  if (given) {
    size_source = "screen size from VELMORA_SCREEN_SIZE";
  } else if (*x11_mouse) {
    size_source = "screen size from XWayland";
  } else {
    size_source = "screen size unknown, taken as 1920x1080 (set VELMORA_SCREEN_SIZE=WIDTHxHEIGHT)";
  }
  auto last = std::make_shared<ScreenSize>(given.value_or(FALLBACK_SIZE));
  auto mutex = std::make_shared<std::mutex>();
  std::function<ScreenSize()> screen_size = [given, x11_mouse, last, mutex]() -> ScreenSize {
    if (given) return *given;
    std::lock_guard lock(*mutex);
    if (*x11_mouse) {
      try {
        *last = (*x11_mouse)->screen_size();
      } catch (const std::exception&) {
        // XWayland went away for now: the last size it gave holds.
      }
    }
    return *last;
  };

  KeymapNames keymap = session_keymap_names();
  std::string keymap_note;
  try {
    KeymapLookup probe(keymap);
  } catch (const std::exception& e) {
    keymap_note = std::string(" (") + e.what() + ", so us)";
    keymap = KeymapNames{};
  }
  try {
    InputControllers made = make_uinput_input(screen_size, keymap, std::cout);
    described = "uinput (virtual pointer and keyboard; keyboard layout " + keymap.describe() + keymap_note + "; " +
                size_source + ")";
    return made;
  } catch (const std::exception& e) {
    if (*x11_mouse) {
      described = std::string("X11 (XWayland windows only): no virtual pointer and keyboard: ") + e.what();
      return {std::move(*x11_mouse), std::move(xtest.keyboard)};
    }
    described = std::string("none: no virtual pointer and keyboard: ") + e.what() + "; and no X11 either: " +
                x11_failure;
    return {std::make_unique<NoMouse>(screen_size), std::make_unique<NoKeyboard>()};
  }
}

}  // namespace vt::platform
