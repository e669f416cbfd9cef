// The XTest mouse and keyboard against a private X server, observed the way
// an application sees them: the pointer through the X server, buttons and
// keys as events (and UTF-8 text) of a focused window.

#include "platform/input.h"
#include "test_window.h"
#include "tests/control/recording_input.h"
#include "tests/support/case_name.h"
#include "tests/support/x_desktop.h"
#include "tests/support/xvfb.h"

#include <X11/keysym.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

namespace vt::test {
namespace {

using namespace std::chrono_literals;
using platform::Key;
using platform::MouseButton;
using platform::NamedKey;

// Shares one X server, desktop, window and pair of controllers among the tests of a suite.
// GoogleTest runs the suite set-up once for each derived suite as well, so PointerMove and
// NamedKeys, for example, each get a fresh server. Within a suite, a held key or a locked Caps
// Lock carries over to the next test, so a test that changes such state has to undo it.
class XTestInput : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = std::make_unique<Xvfb>(850, 600);
    // make_input_controllers() takes no display name, so DISPLAY must name the new server before
    // it is called.
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    desktop_ = std::make_unique<XDesktop>(xvfb_->display());
    window_ = std::make_unique<TestWindow>(xvfb_->display());
    controllers_ = platform::make_input_controllers();
    // An application has looked keys up long before a remote client types;
    // so has the window before the tests begin.
    stroke(NamedKey::f1);
  }
  static void TearDownTestSuite() {
    // The server goes last: the window's destructor still makes Xlib calls on its connection, and
    // those need a server at the other end.
    controllers_ = {};
    window_.reset();
    desktop_.reset();
    xvfb_.reset();
  }
  // Throws away events left by the test before, until 20 ms pass without one, so that they are not
  // counted as this test's own.
  void SetUp() override { window_->collect(20ms); }

  static platform::MouseController& mouse() { return *controllers_.mouse; }
  static platform::KeyboardController& keyboard() { return *controllers_.keyboard; }
  static TestWindow& window() { return *window_; }
  static XDesktop& desktop() { return *desktop_; }

  // The X server handles the injecting connection on its own schedule.
  static std::pair<int, int> pointer_once_settled(std::pair<int, int> expected) {
    auto seen = window().pointer();
    // Tries for about a second (200 times 5 ms) and stops as soon as the pointer is there. On
    // failure the last position seen is returned, so the caller's comparison prints where the
    // pointer really was.
    for (int i = 0; i < 200 && seen != expected; ++i) {
      std::this_thread::sleep_for(5ms);
      seen = window().pointer();
    }
    return seen;
  }

  // Events of one stroke of `key`, up to the sentinel F12 typed after it by
  // the same connection, without the sentinel and without Shift.
  static std::vector<InputEvent> stroke(const Key& key) {
    keyboard().press(key);
    keyboard().release(key);
    // Events of one connection arrive in the order they were sent, so once F12 is read, the events
    // of `key` have been read too. This saves waiting out a timeout after each stroke.
    keyboard().press(NamedKey::f12);
    keyboard().release(NamedKey::f12);
    std::vector<InputEvent> events;
    // If the sentinel never comes, two seconds of silence end the loop and the caller gets what
    // was read so far.
    while (auto e = window().next(2s)) {
      if (e->keysym == XK_F12) {
        // Only the release of F12 ends the stroke. Stopping at its press would leave the release
        // in the queue for the next reader.
        if (e->kind == InputEvent::Kind::key_release) break;
        continue;
      }
      // With Shift left out, a stroke of "A" gives two events just as "a" does, which is the count
      // that Characters checks.
      if (e->keysym == XK_Shift_L || e->keysym == XK_Shift_R) continue;
      events.push_back(*e);
    }
    return events;
  }

  // Static because the suite set-up is a static function and GoogleTest builds a new fixture
  // object for each test.
  static inline std::unique_ptr<Xvfb> xvfb_;
  static inline std::unique_ptr<XDesktop> desktop_;
  static inline std::unique_ptr<TestWindow> window_;
  static inline platform::InputControllers controllers_;
};

struct PositionCase {
  int x, y;
  std::pair<int, int> expected;
};

class PointerPosition : public XTestInput, public testing::WithParamInterface<PositionCase> {};

TEST_P(PointerPosition, LandsWhereTheServerPutsIt) {
  const auto& c = GetParam();
  mouse().set_position(c.x, c.y);
  EXPECT_EQ(pointer_once_settled(c.expected), c.expected);
  // Asked only after the window has seen the pointer arrive. The controller has to report the
  // place reached, not the one requested: (849, 599) after a request for (850, 600).
  EXPECT_EQ(mouse().position(), (platform::Point{c.expected.first, c.expected.second}));
}

// X carries coordinates as signed 16-bit numbers. Cut down to 16 bits, 40000 would become -25536
// and land at the left edge instead of x = 849, and 2147483647 would become -1 and land at y = 0
// instead of 599.
INSTANTIATE_TEST_SUITE_P(
    Table, PointerPosition,
    testing::Values(PositionCase{425, 300, {425, 300}}, PositionCase{0, 0, {0, 0}}, PositionCase{849, 599, {849, 599}},
                    // The X server keeps the pointer on the screen.
                    PositionCase{850, 600, {849, 599}}, PositionCase{-85, 0, {0, 0}},
                    // Far outside stops at the edge instead of wrapping round 16 bits.
                    PositionCase{40000, 10, {849, 10}}, PositionCase{-40000, 10, {0, 10}},
                    PositionCase{10, 2147483647, {10, 599}}),
    test::case_names([](const PositionCase& c) { return test::describe("to", c.x, c.y); }));

struct MoveCase {
  int dx, dy;
  std::pair<int, int> expected;  // from (100, 100)
};

class PointerMove : public XTestInput, public testing::WithParamInterface<MoveCase> {};

TEST_P(PointerMove, MovesByExactlyThatManyPixels) {
  const auto& c = GetParam();
  mouse().set_position(100, 100);
  // The move is relative, so its expected end only makes sense from a confirmed start; the test
  // stops here if the pointer did not reach it.
  ASSERT_EQ(pointer_once_settled({100, 100}), std::make_pair(100, 100));
  mouse().move_by(c.dx, c.dy);
  EXPECT_EQ(pointer_once_settled(c.expected), c.expected);
}

// Moves past an edge stop there: 100 - 1000 gives x = 0. The low 16 bits of -2147483647 are 1, so
// a shortened value would move the pointer down to y = 101 instead of up to 0.
INSTANTIATE_TEST_SUITE_P(Table, PointerMove,
                         testing::Values(MoveCase{0, -1, {100, 99}}, MoveCase{5, 0, {105, 100}},
                                         MoveCase{37, 23, {137, 123}}, MoveCase{-100, -100, {0, 0}},
                                         MoveCase{0, 0, {100, 100}}, MoveCase{-1000, 0, {0, 100}},
                                         MoveCase{70000, 0, {849, 100}}, MoveCase{0, -2147483647, {100, 0}}),
    test::case_names([](const MoveCase& c) { return test::describe("by", c.dx, c.dy); }));

// With a primary monitor that is not the whole screen, on an X server of its
// own, since a monitor definition outlives the test.
TEST(XTestPrimaryMonitor, CoordinatesAreThoseOfThePrimaryMonitor) {
  Xvfb xvfb(850, 600);
  // Copied into a string because the setenv below may invalidate the pointer that getenv returned.
  const std::string previous = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  auto controllers = platform::make_input_controllers();
  // DISPLAY is needed only while the controllers are made; the desktop and the window are given
  // the server's name directly. The calls on `mouse` below must still reach this server.
  setenv("DISPLAY", previous.c_str(), 1);
  XDesktop desktop(xvfb.display());
  TestWindow window(xvfb.display());
  auto& mouse = *controllers.mouse;
  EXPECT_EQ(mouse.screen_size().width, 850);
  EXPECT_EQ(mouse.screen_size().height, 600);

  // The monitor is set after the controllers were made, so the same mouse object has to notice the
  // change from 850x600 to 400x300.
  desktop.set_primary_monitor(200, 100, 400, 300);
  EXPECT_EQ(mouse.screen_size().width, 400);
  EXPECT_EQ(mouse.screen_size().height, 300);
  // Polls like pointer_once_settled(), which cannot be used here because it reads the fixture's
  // window on another server.
  const auto settled = [&](std::pair<int, int> expected) {
    auto seen = window.pointer();
    for (int i = 0; i < 200 && seen != expected; ++i) {
      std::this_thread::sleep_for(5ms);
      seen = window.pointer();
    }
    return seen;
  };
  // Positions count from the monitor's corner, so (0, 0) is (200, 100) on the screen.
  mouse.set_position(0, 0);
  EXPECT_EQ(settled({200, 100}), std::make_pair(200, 100));
  EXPECT_EQ(mouse.position(), (platform::Point{0, 0}));
  // Left of the monitor but still on the screen: 200 - 50 = 150 and 100 + 10 = 110. The pointer is
  // not held inside the monitor, and position() takes the corner off again, giving a negative x.
  mouse.set_position(-50, 10);
  EXPECT_EQ(settled({150, 110}), std::make_pair(150, 110));
  EXPECT_EQ(mouse.position(), (platform::Point{-50, 10}));
}

TEST_F(XTestInput, ScreenSizeIsTheWholeScreenWithoutMonitors) {
  EXPECT_EQ(mouse().screen_size().width, 850);
  EXPECT_EQ(mouse().screen_size().height, 600);
}

using Kind = InputEvent::Kind;

// `action` both selects the call in the test body and names the test case. A new action needs a
// branch there too, or nothing is sent and the expected events never come.
struct ButtonCase {
  std::string action;
  std::vector<InputEvent> expected;
};

class MouseButtons : public XTestInput, public testing::WithParamInterface<ButtonCase> {};

TEST_P(MouseButtons, ArriveAsButtonEvents) {
  const auto& a = GetParam().action;
  mouse().set_position(300, 300);
  // The comma operator keeps press and release under the one `if`; a semicolon in its place would
  // make the release run for each action.
  if (a == "press left") mouse().press(MouseButton::left), mouse().release(MouseButton::left);
  if (a == "press right") mouse().press(MouseButton::right), mouse().release(MouseButton::right);
  if (a == "press middle") mouse().press(MouseButton::middle), mouse().release(MouseButton::middle);
  if (a == "click left") mouse().click(MouseButton::left);
  if (a == "click right") mouse().click(MouseButton::right);
  if (a == "scroll up") mouse().scroll(0, 1);
  if (a == "scroll down") mouse().scroll(0, -1);
  if (a == "scroll left") mouse().scroll(-1, 0);
  if (a == "scroll right") mouse().scroll(1, 0);
  std::vector<InputEvent> events;
  // Reads no more events than expected, so a passing case does not sit through the two-second
  // timeout. Surplus events are caught by the short wait at the end.
  while (events.size() < GetParam().expected.size()) {
    auto e = window().next(2s);
    if (!e) break;
    events.push_back(*e);
  }
  EXPECT_EQ(events, GetParam().expected) << a;
  EXPECT_FALSE(window().next(50ms).has_value()) << a;
}

// Leaves keysym at 0 and text empty, as next() does for button events, because the comparison in
// the test covers all fields of InputEvent.
InputEvent button(Kind kind, unsigned number) {
  InputEvent e;
  e.kind = kind;
  e.button = number;
  return e;
}

// X numbers the middle button 2 and the right one 3. It has no wheel event in its core protocol: a
// scroll step is a press and release of button 4 (up), 5 (down), 6 (left) or 7 (right).
INSTANTIATE_TEST_SUITE_P(
    Table, MouseButtons,
    testing::Values(
        ButtonCase{"press left", {button(Kind::button_press, 1), button(Kind::button_release, 1)}},
        ButtonCase{"press right", {button(Kind::button_press, 3), button(Kind::button_release, 3)}},
        ButtonCase{"press middle", {button(Kind::button_press, 2), button(Kind::button_release, 2)}},
        ButtonCase{"click left", {button(Kind::button_press, 1), button(Kind::button_release, 1)}},
        ButtonCase{"click right", {button(Kind::button_press, 3), button(Kind::button_release, 3)}},
        ButtonCase{"scroll up", {button(Kind::button_press, 4), button(Kind::button_release, 4)}},
        ButtonCase{"scroll down", {button(Kind::button_press, 5), button(Kind::button_release, 5)}},
        ButtonCase{"scroll left", {button(Kind::button_press, 6), button(Kind::button_release, 6)}},
        ButtonCase{"scroll right", {button(Kind::button_press, 7), button(Kind::button_release, 7)}}),
    test::case_names(&ButtonCase::action));

struct NamedKeyCase {
  NamedKey key;
  unsigned long keysym;
};

class NamedKeys : public XTestInput, public testing::WithParamInterface<NamedKeyCase> {};

TEST_P(NamedKeys, PressAndReleaseTheirKey) {
  const auto events = stroke(GetParam().key);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Kind::key_press);
  EXPECT_EQ(events[0].keysym, GetParam().keysym);
  EXPECT_EQ(events[1].kind, Kind::key_release);
  // Caps Lock stays on after its key is released. The second stroke shows that it toggles back,
  // and keeps the lock from leaking into later tests on the same server.
  if (GetParam().key == NamedKey::capslock) {
    EXPECT_TRUE(window().caps_lock());
    stroke(NamedKey::capslock);
    EXPECT_FALSE(window().caps_lock());
  }
}

// Shift and F12 are not in this table because stroke() filters both out; they have tests of their
// own below.
INSTANTIATE_TEST_SUITE_P(
    AllThirty, NamedKeys,
    testing::Values(NamedKeyCase{NamedKey::enter, XK_Return}, NamedKeyCase{NamedKey::backspace, XK_BackSpace},
                    NamedKeyCase{NamedKey::space, XK_space}, NamedKeyCase{NamedKey::esc, XK_Escape},
                    NamedKeyCase{NamedKey::tab, XK_Tab}, NamedKeyCase{NamedKey::ctrl, XK_Control_L},
                    NamedKeyCase{NamedKey::alt, XK_Alt_L}, NamedKeyCase{NamedKey::up, XK_Up},
                    NamedKeyCase{NamedKey::down, XK_Down}, NamedKeyCase{NamedKey::left, XK_Left},
                    NamedKeyCase{NamedKey::right, XK_Right}, NamedKeyCase{NamedKey::capslock, XK_Caps_Lock},
                    NamedKeyCase{NamedKey::del, XK_Delete}, NamedKeyCase{NamedKey::end, XK_End},
                    NamedKeyCase{NamedKey::home, XK_Home}, NamedKeyCase{NamedKey::pageup, XK_Prior},
                    NamedKeyCase{NamedKey::pagedown, XK_Next}, NamedKeyCase{NamedKey::f1, XK_F1},
                    NamedKeyCase{NamedKey::f2, XK_F2}, NamedKeyCase{NamedKey::f3, XK_F3},
                    NamedKeyCase{NamedKey::f4, XK_F4}, NamedKeyCase{NamedKey::f5, XK_F5},
                    NamedKeyCase{NamedKey::f6, XK_F6}, NamedKeyCase{NamedKey::f7, XK_F7},
                    NamedKeyCase{NamedKey::f8, XK_F8}, NamedKeyCase{NamedKey::f9, XK_F9},
                    NamedKeyCase{NamedKey::f10, XK_F10}, NamedKeyCase{NamedKey::f11, XK_F11},
                    NamedKeyCase{NamedKey::win, XK_Super_L}, NamedKeyCase{NamedKey::insert, XK_Insert},
                    NamedKeyCase{NamedKey::printscreen, XK_Print}, NamedKeyCase{NamedKey::menu, XK_Menu}),
    test::case_names([](const NamedKeyCase& c) { return test::key_name(c.key); }));

TEST_F(XTestInput, ShiftKeyIsAKeyOfItsOwn) {
  keyboard().press(NamedKey::shift);
  keyboard().release(NamedKey::shift);
  // Read straight from the window, since stroke() would drop these events.
  auto press = window().next(2s);
  auto release = window().next(2s);
  ASSERT_TRUE(press && release);
  EXPECT_EQ(press->kind, Kind::key_press);
  EXPECT_EQ(press->keysym, XK_Shift_L);
  EXPECT_EQ(release->kind, Kind::key_release);
}

TEST_F(XTestInput, SentinelKeyArrives) {
  // stroke() relies on F12 to know that a stroke is complete.
  keyboard().press(NamedKey::f12);
  // If F12 did not arrive, each stroke() would run into its two-second timeout, and this test
  // tells that cause apart from a fault in the key under test.
  auto e = window().next(2s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->keysym, XK_F12);
  keyboard().release(NamedKey::f12);
  EXPECT_TRUE(window().next(2s));
}

struct CharCase {
  char32_t character;
  std::string text;
};

class Characters : public XTestInput, public testing::WithParamInterface<CharCase> {};

TEST_P(Characters, TypeThemselvesWithTheirCase) {
  const auto events = stroke(GetParam().character);
  ASSERT_EQ(events.size(), 2u) << GetParam().text;
  EXPECT_EQ(events[0].kind, Kind::key_press);
  // The text is compared rather than the keysym because X can have more than one keysym for a
  // character: U+015F has both an older named one and a Unicode one.
  EXPECT_EQ(events[0].text, GetParam().text);
  EXPECT_EQ(events[1].kind, Kind::key_release);
}

// Covers plain and shifted ASCII, accented Latin, Cyrillic, Chinese and a character beyond 16
// bits. U+0130 and U+0131 are not each other's upper and lower case, so treating them as a Shift
// pair would type the wrong letter.
INSTANTIATE_TEST_SUITE_P(
    Table, Characters,
    testing::Values(CharCase{U'a', "a"}, CharCase{U'A', "A"}, CharCase{U'z', "z"}, CharCase{U'Q', "Q"},
                    CharCase{U' ', " "}, CharCase{U'5', "5"}, CharCase{U'!', "!"}, CharCase{U'~', "~"},
                    CharCase{U'@', "@"}, CharCase{U'\u00f6', "\u00f6"}, CharCase{U'\u00d6', "\u00d6"},
                    CharCase{U'\u00e7', "\u00e7"}, CharCase{U'\u00fc', "\u00fc"}, CharCase{U'\u015f', "\u015f"},
                    CharCase{U'\u015e', "\u015e"}, CharCase{U'\u0130', "\u0130"}, CharCase{U'\u0131', "\u0131"},
                    CharCase{U'\u011f', "\u011f"}, CharCase{U'\u011e', "\u011e"}, CharCase{U'\u00e9', "\u00e9"},
                    CharCase{U'\u20ac', "\u20ac"}, CharCase{U'\u0436', "\u0436"}, CharCase{U'\u4e2d', "\u4e2d"},
                    CharCase{U'\U0001F600', "\U0001F600"}),
    test::case_names(&CharCase::text));

TEST_F(XTestInput, ManyDifferentCharactersReuseSpareKeycodes) {
  // More characters than the map has spare keycodes, each read by the
  // window before the next is typed, as a responsive application would.
  for (char32_t c = U'\u4e00'; c < U'\u4e00' + 300; ++c) {
    const auto events = stroke(c);
    ASSERT_EQ(events.size(), 2u);
    std::string expected;
    // Builds the three-byte UTF-8 form, which fits because the loop stays within U+4E00 to U+4F2B.
    // For U+4E00 the bytes are E4, B8 and 80.
    expected += static_cast<char>(0xE0 | (c >> 12));
    expected += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    expected += static_cast<char>(0x80 | (c & 0x3F));
    ASSERT_EQ(events[0].text, expected) << "U+" << std::hex << static_cast<unsigned>(c) << " keysym " << events[0].keysym;
  }
  // And the ones typed before still come out right.
  EXPECT_EQ(stroke(U'\u015f').at(0).text, "\u015f");
}

TEST_F(XTestInput, CapsLockDoesNotChangeTheCaseTyped) {
  stroke(NamedKey::capslock);
  ASSERT_TRUE(window().caps_lock());
  const auto lower = stroke(U'a');
  const auto upper = stroke(U'A');
  // Unlocked before the typed text is checked, so that a failed check cannot leave Caps Lock on
  // for the next test.
  stroke(NamedKey::capslock);
  ASSERT_FALSE(window().caps_lock());
  // The checks below index the first event, which an empty result would not have.
  ASSERT_FALSE(lower.empty());
  ASSERT_FALSE(upper.empty());
  EXPECT_EQ(lower[0].text, "a");
  EXPECT_EQ(upper[0].text, "A");
}

TEST_F(XTestInput, ShiftHeldByTheClientMakesAChord) {
  keyboard().press(NamedKey::shift);
  // The Shift press above is read and dropped inside stroke(). The plain "a" must come out as "A",
  // so the keyboard may not lift a Shift that the client holds.
  const auto events = stroke(U'a');
  keyboard().release(NamedKey::shift);
  // The Shift release is sent after the sentinel, so stroke() has not read it and it is cleared
  // away here.
  window().collect(50ms);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].text, "A");
}

TEST_F(XTestInput, PressWithoutReleaseStaysDown) {
  keyboard().press(NamedKey::f3);
  auto e = window().next(2s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, Kind::key_press);
  // Silence here shows that press() does not add a release by itself.
  EXPECT_FALSE(window().next(100ms).has_value());
  // Also needed for the tests that follow: F3 would otherwise stay down on the shared server.
  keyboard().release(NamedKey::f3);
  e = window().next(2s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, Kind::key_release);
}

}  // namespace
}  // namespace vt::test
