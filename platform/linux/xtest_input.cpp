// XTest injection. Each controller has its own display connection, used on
// the event-loop thread only; pointer queries from the feed threads go
// through a third connection guarded by a mutex, because an Xlib connection
// is not thread-safe.
//
// The X server keeps the order of requests within one connection only: a
// busy server may read the keyboard's connection before the mouse's, and a
// click followed by typing would type into the window that had the focus
// before the click. So before one connection injects, the server is made to
// handle what the other one sent (XSync); a run of injections on the same
// connection needs no wait, since its order holds by itself.

#include "platform/input.h"
#include "platform/linux/keysyms.h"
#include "platform/linux/x11_backends.h"
#include "platform/linux/x11_display.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::platform {
namespace {

// Core-protocol events carry 16-bit coordinates: a larger value would wrap
// round to the other side of the screen instead of stopping at its edge.
int to_wire_coordinate(long long v) {
  return static_cast<int>(std::clamp<long long>(v, std::numeric_limits<std::int16_t>::min(),
                                                std::numeric_limits<std::int16_t>::max()));
}

// Events that arrive on an injection connection (MappingNotify goes to every
// client) are never looked at; dropping what Xlib has already queued keeps
// the queue from growing over the life of the process. No I/O.
void discard_queued_events(Display* d) {
  XEvent ev;
  while (XEventsQueued(d, QueuedAlready) > 0) XNextEvent(d, &ev);
}

void deliver(Display* d) {
  XFlush(d);
  discard_queued_events(d);
}

// The injecting connection whose requests the server may not have handled
// yet. Event-loop thread only, like the controllers.
x11::Connection* unsettled_injector = nullptr;

// Makes the server handle what the last injecting connection sent before
// `connection` injects. Events read meanwhile stay queued for their holder
// (the keyboard reads its MappingNotify events).
void settle_other_injector(x11::Connection& connection) {
  x11::Connection* other = std::exchange(unsettled_injector, nullptr);
  if (other == nullptr || other == &connection || other->lost()) return;
  XSync(other->get(), False);
}

void forget_injector(x11::Connection& connection) {
  if (unsettled_injector == &connection) unsettled_injector = nullptr;
}

unsigned button_number(MouseButton b) {
  switch (b) {
    case MouseButton::left: return 1;
    case MouseButton::middle: return 2;
    case MouseButton::right: return 3;
  }
  return 1;
}

void require_xtest(Display* d) {
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &ev, &err, &major, &minor)) throw std::runtime_error("the X server has no XTEST extension");
}

// Runs `op` on the connection's display and throws when that failed: the X
// server went away, or it sent an error. When the connection broke during
// `op` and a new one can be had at once (the X server restarted while this
// connection sat idle), `op` runs once more on the new connection: nothing
// of the first attempt reached the new server. `reload` reads again what the
// holder keeps of a server, before `op` runs on a new connection.
template <class Op, class Reload>
void run_on(x11::Connection& connection, std::string_view what, Op&& op, Reload&& reload) {
  settle_other_injector(connection);
  unsettled_injector = &connection;
  bool reopened = false;
  Display* d = connection.get(&reopened);
  if (reopened) reload(d);
  try {
    op(d);
  } catch (const std::exception&) {
    if (!connection.lost()) throw;  // a read of a broken connection fails on its own; handled below
  }
  if (connection.lost()) {
    d = connection.get(&reopened);
    if (reopened) {
      reload(d);
      op(d);
    }
  }
  connection.check(what);
}

class XTestMouse final : public MouseController {
 public:
  XTestMouse() { require_xtest(inject_.get()); }
  ~XTestMouse() override { forget_injector(inject_); }

  void move_by(int dx, int dy) override {
    inject("move the pointer", [&](Display* d) {
      XTestFakeRelativeMotionEvent(d, to_wire_coordinate(dx), to_wire_coordinate(dy), CurrentTime);
      deliver(d);
    });
  }

  void set_position(int x, int y) override {
    inject("place the pointer", [&](Display* d) {
      const auto m = x11::primary_monitor(d);
      x11::throw_if_lost(d);
      discard_queued_events(d);
      XTestFakeMotionEvent(d, DefaultScreen(d), to_wire_coordinate(0LL + m.x + x), to_wire_coordinate(0LL + m.y + y),
                           CurrentTime);
      deliver(d);
    });
  }

  Point position() override {
    std::lock_guard lock(query_mutex_);
    Point p;
    bool same_screen = true;
    run_on(query_, "read the pointer", [&](Display* d) {
      Window root_ret = 0, child_ret = 0;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      same_screen = XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child_ret, &rx, &ry, &wx, &wy, &mask);
      x11::throw_if_lost(d);
      const auto m = x11::primary_monitor(d);
      discard_queued_events(d);
      p = {rx - m.x, ry - m.y};
    }, [](Display*) {});
    if (!same_screen) throw std::runtime_error("the pointer is on another screen");
    return p;
  }

  void press(MouseButton b) override { button(button_number(b), true); }
  void release(MouseButton b) override { button(button_number(b), false); }

  void click(MouseButton b) override {
    inject("click", [&](Display* d) {
      XTestFakeButtonEvent(d, button_number(b), True, CurrentTime);
      XTestFakeButtonEvent(d, button_number(b), False, CurrentTime);
      deliver(d);
    });
  }

  void scroll(int dx, int dy) override {
    inject("scroll", [&](Display* d) {
      // X has no wheel axis: a notch is a click of buttons 4/5 (vertical), 6/7 (horizontal).
      for (int i = 0; i < std::abs(dy); ++i) {
        XTestFakeButtonEvent(d, dy > 0 ? 4 : 5, True, CurrentTime);
        XTestFakeButtonEvent(d, dy > 0 ? 4 : 5, False, CurrentTime);
      }
      for (int i = 0; i < std::abs(dx); ++i) {
        XTestFakeButtonEvent(d, dx > 0 ? 7 : 6, True, CurrentTime);
        XTestFakeButtonEvent(d, dx > 0 ? 7 : 6, False, CurrentTime);
      }
      deliver(d);
    });
  }

  ScreenSize screen_size() override {
    ScreenSize size;
    inject("read the screen size", [&](Display* d) {
      const auto m = x11::primary_monitor(d);
      discard_queued_events(d);
      size = {m.width, m.height};
    });
    return size;
  }

 private:
  template <class Op>
  void inject(std::string_view what, Op&& op) {
    run_on(inject_, what, op, require_xtest);
  }

  void button(unsigned number, bool down) {
    inject(down ? "press a button" : "release a button", [&](Display* d) {
      XTestFakeButtonEvent(d, number, down ? True : False, CurrentTime);
      deliver(d);
    });
  }

  x11::Connection inject_;
  std::mutex query_mutex_;
  x11::Connection query_;
};

bool has_case(KeySym sym) {
  KeySym lower = NoSymbol, upper = NoSymbol;
  XConvertCase(sym, &lower, &upper);
  return lower != upper;
}

// Keys are typed by keysym: a named key's own, or a character's (Latin-1
// directly, any other code point as 0x01000000 + code point). The keysym is
// looked up in the current map, in the active group, without or with Shift;
// when the map cannot type it, a spare keycode (one without any keysym) is
// mapped to it.
//
// A borrowed keycode is not given back right after the release: clients
// fetch the map lazily after a MappingNotify, so a restore straight after
// the events can reach a slow client before it has looked the press up, and
// the character comes out wrong. Borrowed keycodes are reused, least
// recently used first, when another keysym needs one, and restored when the
// controller goes away.
class XTestKeyboard final : public KeyboardController {
 public:
  XTestKeyboard() { connect(connection_.get()); }

  ~XTestKeyboard() override {
    forget_injector(connection_);
    if (connection_.lost()) return;
    for (const Borrowed& b : borrowed_) set_keysym(b.keycode, NoSymbol);
    XSync(display_, False);
  }

  void press(const Key& key) override {
    run_on(connection_, "press a key", [&](Display* d) { send(d, key, true); }, [&](Display* d) { connect(d); });
  }
  void release(const Key& key) override {
    run_on(connection_, "release a key", [&](Display* d) { send(d, key, false); }, [&](Display* d) { connect(d); });
  }

 private:
  struct Borrowed {
    KeyCode keycode = 0;
    KeySym keysym = NoSymbol;
    std::uint64_t last_used = 0;
    bool down = false;
  };

  struct Stroke {
    KeyCode keycode = 0;
    bool shift = false;  // the keysym sits on the Shift level
    bool letter = false; // Caps Lock inverts its level
  };

  // Reads what this keyboard keeps of the X server `d` is connected to.
  // Keycodes borrowed from an earlier server are not this one's.
  void connect(Display* d) {
    display_ = d;
    require_xtest(d);
    x11::throw_if_lost(d);
    XDisplayKeycodes(d, &min_keycode_, &max_keycode_);
    borrowed_.clear();
    load_map();
  }

  void send(Display* d, const Key& key, bool down) {
    display_ = d;
    refresh_after_mapping_change();
    x11::throw_if_lost(d);

    XkbStateRec state{};
    XkbGetState(d, XkbUseCoreKbd, &state);
    x11::throw_if_lost(d);

    Stroke stroke;
    Borrowed* borrowed = nullptr;
    if (const auto* named = std::get_if<NamedKey>(&key)) {
      const KeySym sym = named_keysym(*named);
      if (auto code = find_any_level(sym)) {
        stroke.keycode = *code;
      } else {
        borrowed = borrow(sym);
      }
    } else {
      const CharKeysyms syms = char_keysyms(std::get<char32_t>(key));
      auto found = find_in_group(syms.primary, state.group);
      if (!found && syms.alternate != NoSymbol) found = find_in_group(syms.alternate, state.group);
      if (found && found->shift && shift_keycode_ == 0) found.reset();
      if (found) {
        stroke = *found;
      } else {
        borrowed = borrow(syms.primary);
      }
    }
    if (borrowed != nullptr) stroke.keycode = borrowed->keycode;
    // Once borrowed, a keycode is also found in the map; either way it must
    // not be handed to another keysym while it is down.
    for (Borrowed& b : borrowed_) {
      if (b.keycode == stroke.keycode) {
        b.down = down;
        b.last_used = ++use_clock_;
      }
    }

    const bool lock_on = (state.locked_mods & LockMask) != 0;
    const bool shift_held = (state.mods & ShiftMask) != 0;
    const bool want_shift = stroke.shift != (stroke.letter && lock_on);
    // A Shift that the client holds itself is left alone: that is a chord.
    const bool add_shift = want_shift && !shift_held;
    if (add_shift) XTestFakeKeyEvent(d, shift_keycode_, True, CurrentTime);
    XTestFakeKeyEvent(d, stroke.keycode, down ? True : False, CurrentTime);
    if (add_shift) XTestFakeKeyEvent(d, shift_keycode_, False, CurrentTime);
    XFlush(d);
  }

  KeySym at(int keycode, int column) const {
    if (column >= per_keycode_) return NoSymbol;
    return map_[static_cast<std::size_t>((keycode - min_keycode_) * per_keycode_ + column)];
  }

  std::optional<KeyCode> find_any_level(KeySym sym) const {
    for (int column = 0; column < per_keycode_; ++column) {
      for (int code = min_keycode_; code <= max_keycode_; ++code) {
        if (at(code, column) == sym) return static_cast<KeyCode>(code);
      }
    }
    return std::nullopt;
  }

  // The core map holds group g's two levels in columns 2g and 2g+1; a key
  // that lists one keysym there means its lower and upper case.
  std::optional<Stroke> find_in_group(KeySym sym, int group) const {
    const int base = group < 2 ? 2 * group : 0;
    for (int level = 0; level < 2; ++level) {
      for (int code = min_keycode_; code <= max_keycode_; ++code) {
        const KeySym first = at(code, base);
        KeySym candidate = at(code, base + level);
        if (level == 1 && candidate == NoSymbol && first != NoSymbol) {
          KeySym lower = NoSymbol, upper = NoSymbol;
          XConvertCase(first, &lower, &upper);
          candidate = upper;
        }
        if (candidate == sym) return Stroke{static_cast<KeyCode>(code), level == 1, has_case(sym)};
      }
    }
    return std::nullopt;
  }

  Borrowed* borrow(KeySym sym) {
    for (Borrowed& b : borrowed_) {
      if (b.keysym == sym) return &b;
    }
    Borrowed* slot = nullptr;
    if (auto spare = free_spare()) {
      borrowed_.push_back({*spare, NoSymbol, 0, false});
      slot = &borrowed_.back();
    } else {
      for (Borrowed& b : borrowed_) {
        if (!b.down && (slot == nullptr || b.last_used < slot->last_used)) slot = &b;
      }
    }
    if (slot == nullptr) throw std::runtime_error("no spare keycode is left to type keysym " + std::to_string(sym));
    slot->keysym = sym;
    slot->down = false;
    set_keysym(slot->keycode, sym);
    return slot;
  }

  std::optional<KeyCode> free_spare() const {
    // From the top: the highest keycodes are the least likely to be real keys.
    for (int code = max_keycode_; code >= min_keycode_; --code) {
      bool empty = true;
      for (int column = 0; column < per_keycode_ && empty; ++column) empty = at(code, column) == NoSymbol;
      if (!empty) continue;
      const bool taken = std::any_of(borrowed_.begin(), borrowed_.end(),
                                     [&](const Borrowed& b) { return b.keycode == code; });
      if (!taken) return static_cast<KeyCode>(code);
    }
    return std::nullopt;
  }

  // Both levels get the keysym, so that neither Shift nor the case rules of
  // a one-keysym entry change what the key types.
  void set_keysym(KeyCode code, KeySym sym) {
    std::vector<KeySym> row(static_cast<std::size_t>(std::max(per_keycode_, 2)), NoSymbol);
    if (sym != NoSymbol) row[0] = row[1] = sym;
    XChangeKeyboardMapping(display_, code, static_cast<int>(row.size()), row.data(), 1);
    for (int column = 0; column < per_keycode_; ++column) {
      map_[static_cast<std::size_t>((code - min_keycode_) * per_keycode_ + column)] =
          column < static_cast<int>(row.size()) ? row[static_cast<std::size_t>(column)] : NoSymbol;
    }
  }

  void load_map() {
    x11::throw_if_lost(display_);
    const int count = max_keycode_ - min_keycode_ + 1;
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_keycode_), count, &per);
    x11::throw_if_lost(display_);
    if (syms == nullptr) throw std::runtime_error("cannot read the keyboard map");
    map_.assign(syms, syms + static_cast<std::ptrdiff_t>(count) * per);
    per_keycode_ = per;
    XFree(syms);
    const KeyCode shift_l = XKeysymToKeycode(display_, XK_Shift_L);
    shift_keycode_ = shift_l != 0 ? shift_l : XKeysymToKeycode(display_, XK_Shift_R);
    // Someone else may have remapped a borrowed keycode; it is theirs now.
    std::erase_if(borrowed_, [&](const Borrowed& b) { return at(b.keycode, 0) != b.keysym; });
  }

  // Reads the map again when any client (this one included) changed it.
  void refresh_after_mapping_change() {
    Display* d = display_;
    bool changed = false;
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == MappingNotify && ev.xmapping.request == MappingKeyboard) {
        XRefreshKeyboardMapping(&ev.xmapping);
        changed = true;
      }
    }
    if (changed) load_map();
  }

  x11::Connection connection_;
  Display* display_ = nullptr;  // connection_'s display as of the last call
  int min_keycode_ = 8;
  int max_keycode_ = 255;
  int per_keycode_ = 0;
  std::vector<KeySym> map_;
  KeyCode shift_keycode_ = 0;
  std::vector<Borrowed> borrowed_;
  std::uint64_t use_clock_ = 0;
};

}  // namespace

InputControllers make_xtest_input() {
  return {std::make_unique<XTestMouse>(), std::make_unique<XTestKeyboard>()};
}

}  // namespace vt::platform
