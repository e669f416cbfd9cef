// Pointer and keyboard of a Wayland session, through the remote-desktop
// session's Notify* calls (mutter's own, or a desktop portal's). Keys go by keysym, as on X11: a
// character's Unicode keysym, or the legacy keysym that layouts carry for it
// (the compositor types a keysym only when its keymap has it).

#include "platform/linux/keysyms.h"
#include "platform/linux/uinput_keymap.h"
#include "platform/linux/wayland/dbus_calls.h"
#include "platform/linux/wayland/desktop_layout.h"
#include "platform/linux/wayland/remote_backend.h"
#include "platform/linux/wayland/remote_session.h"

#include <linux/input-event-codes.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <stdexcept>

namespace vt::platform::wayland {
namespace {

std::int32_t evdev_button(MouseButton b) {
  switch (b) {
    case MouseButton::left: return BTN_LEFT;
    case MouseButton::middle: return BTN_MIDDLE;
    case MouseButton::right: return BTN_RIGHT;
  }
  return BTN_LEFT;
}

class RemoteMouse final : public MouseController {
 public:
  explicit RemoteMouse(std::shared_ptr<RemoteSession> remote) : remote_(std::move(remote)) {}

  void move_by(int dx, int dy) override { remote_->pointer_by(dx, dy); }
  void set_position(int x, int y) override { remote_->pointer_to(x, y); }

  Point position() override {
    Point at;
    if (!remote_->pointer(at)) throw std::runtime_error("the pointer has not been seen yet");
    return at;
  }

  void press(MouseButton b) override { remote_->button(evdev_button(b), true); }
  void release(MouseButton b) override { remote_->button(evdev_button(b), false); }
  void click(MouseButton b) override {
    remote_->button(evdev_button(b), true);
    remote_->button(evdev_button(b), false);
  }

  // The compositor's steps go down and right for positive values; ours go
  // up for positive dy.
  void scroll(int dx, int dy) override {
    if (dy != 0) remote_->axis_steps(false, -dy);
    if (dx != 0) remote_->axis_steps(true, dx);
  }

  ScreenSize screen_size() override { return remote_->screen_size(); }

 private:
  std::shared_ptr<RemoteSession> remote_;
};

// mutter (43 and later) types a keysym only where the PC's layout has a key
// for it and drops any other without a word, and neither its interface
// nor the portal's has a way to add one: a character that the layout lacks
// is said once. It is sent all the same, for a compositor that can.
class RemoteKeyboard final : public KeyboardController {
 public:
  explicit RemoteKeyboard(std::shared_ptr<RemoteSession> remote) : remote_(std::move(remote)) {}

  void press(const Key& key) override {
    if (std::holds_alternative<char32_t>(key)) check_layout(key);
    remote_->keysym(keysym_of(key), true);
  }
  void release(const Key& key) override { remote_->keysym(keysym_of(key), false); }

 private:
  // The layout is read again after a while: the person at the PC may
  // switch it.
  static constexpr auto LAYOUT_KEPT = std::chrono::seconds(10);

  void check_layout(const Key& key) {
    const auto now = std::chrono::steady_clock::now();
    if (!layout_ || now - layout_read_ >= LAYOUT_KEPT) {
      layout_read_ = now;
      try {
        const KeymapNames names = desktop_keymap_names();
        if (!layout_ || !(layout_->names() == names)) layout_ = std::make_unique<KeymapLookup>(names);
      } catch (const std::exception&) {
        layout_.reset();  // XKB does not know it: nothing to say then
      }
    }
    if (!layout_ || layout_->find(key) || !reported_.insert(key).second) return;
    log_line("Keyboard: " + describe_key(key) + " is not typed: the keyboard layout " + layout_->names().describe() +
             " has no key for it (the desktop types only the keys of its layout)");
  }

  static KeysymValue keysym_of(const Key& key) {
    if (const auto* named = std::get_if<NamedKey>(&key)) return named_keysym(*named);
    const CharKeysyms syms = char_keysyms(std::get<char32_t>(key));
    return syms.alternate != 0 ? syms.alternate : syms.primary;
  }

  std::shared_ptr<RemoteSession> remote_;
  std::unique_ptr<KeymapLookup> layout_;
  std::chrono::steady_clock::time_point layout_read_{};
  std::set<Key> reported_;
};

}  // namespace

InputControllers make_remote_input(std::shared_ptr<RemoteSession> remote) {
  return {std::make_unique<RemoteMouse>(remote), std::make_unique<RemoteKeyboard>(remote)};
}

}  // namespace vt::platform::wayland
