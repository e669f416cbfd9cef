#pragma once

// Fakes of the input controllers and the pad that record every call, in
// order, in one shared list, so a test sees exactly what would reach the PC.

#include "platform/gamepad.h"
#include "platform/input.h"
#include "server/control/log_format.h"
#include "server/control/input_messages.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vt::test {

using Calls = std::vector<std::string>;

inline std::string button_name(platform::MouseButton b) {
  switch (b) {
    case platform::MouseButton::left: return "left";
    case platform::MouseButton::right: return "right";
    case platform::MouseButton::middle: return "middle";
  }
  return "?";
}

// "U+00E9" for a character, the key's name ("f5") for a named key.
inline std::string key_name(const platform::Key& key) {
  if (const auto* cp = std::get_if<char32_t>(&key)) {
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(*cp));
    return text;
  }
  static const char* const names[] = {
      "enter", "backspace", "space", "esc", "tab", "shift", "ctrl", "alt", "up", "down",
      "left", "right", "capslock", "delete", "end", "home", "pageup", "pagedown", "f1", "f2",
      "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10", "f11", "f12", "win", "insert", "printscreen", "menu"};
  return names[static_cast<int>(std::get<platform::NamedKey>(key))];
}

inline std::string pad_button_name(platform::PadButton b) {
  using platform::PadButton;
  switch (b) {
    case PadButton::a: return "A";
    case PadButton::b: return "B";
    case PadButton::x: return "X";
    case PadButton::y: return "Y";
    case PadButton::left_shoulder: return "LB";
    case PadButton::right_shoulder: return "RB";
    case PadButton::start: return "START";
    case PadButton::back: return "BACK";
    case PadButton::dpad_up: return "UP";
    case PadButton::dpad_down: return "DOWN";
    case PadButton::dpad_left: return "LEFT";
    case PadButton::dpad_right: return "RIGHT";
  }
  return "?";
}

class RecordingMouse final : public platform::MouseController {
 public:
  RecordingMouse(Calls& calls, platform::ScreenSize size) : calls_(calls), size_(size) {}
  void move_by(int dx, int dy) override { record("move_by " + std::to_string(dx) + " " + std::to_string(dy)); }
  void set_position(int x, int y) override {
    record("set_position " + std::to_string(x) + " " + std::to_string(y));
  }
  platform::Point position() override { return {}; }
  void press(platform::MouseButton b) override { record("press " + button_name(b)); }
  void release(platform::MouseButton b) override { record("release " + button_name(b)); }
  void click(platform::MouseButton b) override { record("click " + button_name(b)); }
  void scroll(int dx, int dy) override { record("scroll " + std::to_string(dx) + " " + std::to_string(dy)); }
  platform::ScreenSize screen_size() override {
    if (fail) throw std::runtime_error("injection failed");
    return size_;
  }
  bool fail = false;

 private:
  void record(std::string call) {
    if (fail) throw std::runtime_error("injection failed");
    calls_.push_back(std::move(call));
  }
  Calls& calls_;
  platform::ScreenSize size_;
};

class RecordingKeyboard final : public platform::KeyboardController {
 public:
  explicit RecordingKeyboard(Calls& calls) : calls_(calls) {}
  void press(const platform::Key& key) override { calls_.push_back("key_press " + key_name(key)); }
  void release(const platform::Key& key) override { calls_.push_back("key_release " + key_name(key)); }

 private:
  Calls& calls_;
};

class RecordingPad final : public platform::VirtualGamepad {
 public:
  explicit RecordingPad(Calls& calls) : calls_(calls) {}
  void left_stick(double x, double y) override {
    calls_.push_back("left_stick " + server::format_double(x) + " " + server::format_double(y));
  }
  void right_stick(double x, double y) override {
    calls_.push_back("right_stick " + server::format_double(x) + " " + server::format_double(y));
  }
  void left_trigger(double v) override { calls_.push_back("left_trigger " + server::format_double(v)); }
  void right_trigger(double v) override { calls_.push_back("right_trigger " + server::format_double(v)); }
  void press(platform::PadButton b) override { calls_.push_back("pad_press " + pad_button_name(b)); }
  void release(platform::PadButton b) override { calls_.push_back("pad_release " + pad_button_name(b)); }
  void submit() override { calls_.push_back("submit"); }

 private:
  Calls& calls_;
};

// The targets of control messages, with controllers that record into
// `calls`; a pad only when asked.
struct RecordingServer {
  explicit RecordingServer(bool with_pad = false, platform::ScreenSize size = {850, 600}) {
    auto mouse_ptr = std::make_unique<RecordingMouse>(calls, size);
    mouse = mouse_ptr.get();
    devices.mouse = std::move(mouse_ptr);
    devices.keyboard = std::make_unique<RecordingKeyboard>(calls);
    if (with_pad) {
      devices.gamepad = std::make_unique<RecordingPad>(calls);
      devices.GAMEPAD_AVAILABLE = true;
    }
  }
  server::ControlTargets targets() { return {devices, feed, ocr}; }

  Calls calls;
  server::Devices devices;
  server::FeedSettings feed;
  server::OcrSettings ocr;
  RecordingMouse* mouse = nullptr;
};

}  // namespace vt::test
