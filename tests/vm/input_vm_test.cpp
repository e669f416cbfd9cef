// The uinput pointer and keyboard on a real kernel (run inside the test
// machine, as root): the controllers make their devices on /dev/uinput, and
// the test reads them back on their event nodes as a compositor's libinput
// would, and decodes the keys with the layout the compositor would use.
// Then the real server in a Wayland session without a remote-desktop
// interface says which input it took and drives the same devices.

#include "platform/linux/uinput_input.h"
#include "tests/e2e/server_fixture.h"
#include "tests/vm/evdev_device.h"
#include "tests/wayland/desktop_checks.h"

#include <linux/input-event-codes.h>
#include <linux/input.h>
#include <xkbcommon/xkbcommon.h>

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vt::test {
namespace {

using namespace std::chrono_literals;
using platform::Key;
using platform::MouseButton;
using platform::NamedKey;

constexpr platform::ScreenSize SCREEN{1280, 720};

// The events up to and including the next SYN_REPORT; empty when none came.
std::vector<InputEvent> next_frame(EvdevDevice& dev, std::chrono::milliseconds timeout = 2s) {
  std::vector<InputEvent> events;
  while (auto e = dev.next(timeout)) {
    events.push_back(*e);
    if (e->type == EV_SYN) break;
  }
  return events;
}

// Every key event until `quiet` passes without one.
std::vector<InputEvent> key_events(EvdevDevice& dev, std::chrono::milliseconds quiet = 300ms) {
  std::vector<InputEvent> keys;
  while (auto e = dev.next(quiet)) {
    if (e->type == EV_KEY || (e->type == EV_SYN && e->code == SYN_DROPPED)) keys.push_back(*e);
  }
  return keys;
}

// What a compositor with `layout` makes of key events: the text of the
// presses, through its own XKB state.
std::u32string decode(const std::vector<InputEvent>& keys, const char* layout, bool caps_lock = false) {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  const xkb_rule_names names{nullptr, nullptr, layout, nullptr, nullptr};
  xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  xkb_state* state = xkb_state_new(keymap);
  if (caps_lock) {
    xkb_state_update_mask(state, 0, 0, 1u << xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CAPS), 0, 0, 0);
  }
  std::u32string text;
  for (const auto& e : keys) {
    const xkb_keycode_t code = e.code + 8;
    if (e.value == 1) {
      const std::uint32_t c = xkb_state_key_get_utf32(state, code);
      if (c != 0) text.push_back(static_cast<char32_t>(c));
    }
    xkb_state_update_key(state, code, e.value != 0 ? XKB_KEY_DOWN : XKB_KEY_UP);
  }
  xkb_state_unref(state);
  xkb_keymap_unref(keymap);
  xkb_context_unref(context);
  return text;
}

std::unique_ptr<EvdevDevice> wait_for_device(const std::string& name) {
  for (int i = 0; i < 100; ++i) {
    if (auto dev = EvdevDevice::find(name)) return dev;
    std::this_thread::sleep_for(20ms);
  }
  return nullptr;
}

// The controllers and their devices, made once: the layout is Turkish, as
// the compositor is told through XKB_DEFAULT_LAYOUT.
class Devices : public testing::Environment {
 public:
  void SetUp() override {
    setenv("XKB_DEFAULT_LAYOUT", "tr", 1);
    unsetenv("XKB_DEFAULT_VARIANT");
    try {
      controllers = platform::make_uinput_input([] { return SCREEN; }, platform::session_keymap_names(), log);
    } catch (const std::exception& e) {
      failure = e.what();
      return;
    }
    pointer = wait_for_device(platform::UINPUT_POINTER_NAME);
    keyboard = wait_for_device(platform::UINPUT_KEYBOARD_NAME);
  }
  void TearDown() override {
    pointer.reset();
    keyboard.reset();
    controllers = {};
  }

  std::ostringstream log;
  std::string failure;
  platform::InputControllers controllers;
  std::unique_ptr<EvdevDevice> pointer, keyboard;
};

Devices* const devices = static_cast<Devices*>(testing::AddGlobalTestEnvironment(new Devices));

class UinputOnKernel : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(devices->failure.empty()) << devices->failure;
    ASSERT_NE(devices->pointer, nullptr) << "no input device named " << platform::UINPUT_POINTER_NAME;
    ASSERT_NE(devices->keyboard, nullptr) << "no input device named " << platform::UINPUT_KEYBOARD_NAME;
    mouse_ = devices->controllers.mouse.get();
    keyboard_ = devices->controllers.keyboard.get();
    pointer_ = devices->pointer.get();
    keys_ = devices->keyboard.get();
    while (pointer_->next(0ms)) {
    }
    while (keys_->next(0ms)) {
    }
  }

  // Presses and releases each character; the key events they gave. Read as
  // typed: the kernel keeps only a few dozen events per reader.
  std::vector<InputEvent> type(const std::u32string& text) {
    std::vector<InputEvent> keys;
    for (char32_t c : text) {
      keyboard_->press(Key{c});
      keyboard_->release(Key{c});
      for (const auto& e : key_events(*keys_, 20ms)) keys.push_back(e);
    }
    return keys;
  }

  // The pixel that the device's axis value stands for, as libinput scales it.
  static int pixel(int value, int size) { return static_cast<int>(static_cast<long long>(value) * size / 65536); }

  platform::MouseController* mouse_ = nullptr;
  platform::KeyboardController* keyboard_ = nullptr;
  EvdevDevice* pointer_ = nullptr;
  EvdevDevice* keys_ = nullptr;
};

TEST_F(UinputOnKernel, ThePointerIsAbsoluteWithThreeButtonsAndWheelsAndTheKeyboardIsFull) {
  EXPECT_EQ(pointer_->codes(EV_ABS), (std::vector<unsigned>{ABS_X, ABS_Y}));
  EXPECT_EQ(pointer_->axis(ABS_X), (AxisInfo{0, 65535, 0, 0}));
  EXPECT_EQ(pointer_->axis(ABS_Y), (AxisInfo{0, 65535, 0, 0}));
  EXPECT_EQ(pointer_->codes(EV_KEY), (std::vector<unsigned>{BTN_LEFT, BTN_RIGHT, BTN_MIDDLE}));
  EXPECT_EQ(pointer_->codes(EV_REL),
            (std::vector<unsigned>{REL_HWHEEL, REL_WHEEL, REL_WHEEL_HI_RES, REL_HWHEEL_HI_RES}));
  EXPECT_EQ(pointer_->bustype(), BUS_VIRTUAL);
  for (unsigned k : {KEY_ESC, KEY_A, KEY_Z, KEY_ENTER, KEY_LEFTSHIFT, KEY_RIGHTALT, KEY_F12, KEY_DOT}) {
    EXPECT_TRUE(keys_->has(EV_KEY, k)) << k;
  }
  EXPECT_FALSE(keys_->has_type(EV_ABS));
  EXPECT_FALSE(keys_->has_type(EV_REL));
}

TEST_F(UinputOnKernel, PlacementsAndMovesLandOnTheScreenPixels) {
  mouse_->set_position(640, 360);
  auto frame = next_frame(*pointer_);
  ASSERT_EQ(frame.size(), 3u) << describe(frame);
  EXPECT_EQ(pixel(pointer_->value(EV_ABS, ABS_X), SCREEN.width), 640) << describe(frame);
  EXPECT_EQ(pixel(pointer_->value(EV_ABS, ABS_Y), SCREEN.height), 360) << describe(frame);
  EXPECT_EQ(mouse_->position(), (platform::Point{640, 360}));

  mouse_->move_by(7, -3);
  frame = next_frame(*pointer_);
  EXPECT_EQ(pixel(pointer_->value(EV_ABS, ABS_X), SCREEN.width), 647) << describe(frame);
  EXPECT_EQ(pixel(pointer_->value(EV_ABS, ABS_Y), SCREEN.height), 357) << describe(frame);
  EXPECT_EQ(mouse_->position(), (platform::Point{647, 357}));

  mouse_->set_position(0, 719);
  frame = next_frame(*pointer_);
  EXPECT_EQ(pixel(pointer_->value(EV_ABS, ABS_X), SCREEN.width), 0) << describe(frame);
  EXPECT_EQ(pixel(pointer_->value(EV_ABS, ABS_Y), SCREEN.height), 719) << describe(frame);

  // Past the edges the pointer stops at them.
  mouse_->set_position(-85, 5000);
  frame = next_frame(*pointer_);
  EXPECT_EQ(pointer_->value(EV_ABS, ABS_X), 0) << describe(frame);
  EXPECT_EQ(pointer_->value(EV_ABS, ABS_Y), 65535) << describe(frame);
  EXPECT_EQ(mouse_->position(), (platform::Point{0, 719}));

  // The same point again still reaches the compositor, on the same pixel.
  mouse_->set_position(640, 360);
  next_frame(*pointer_);
  mouse_->set_position(640, 360);
  frame = next_frame(*pointer_);
  ASSERT_FALSE(frame.empty()) << "a repeated placement sent nothing";
  EXPECT_EQ(pixel(pointer_->value(EV_ABS, ABS_X), SCREEN.width), 640) << describe(frame);
  EXPECT_EQ(pixel(pointer_->value(EV_ABS, ABS_Y), SCREEN.height), 360) << describe(frame);
}

TEST_F(UinputOnKernel, ButtonsAndWheelStepsAreTheirEvents) {
  mouse_->press(MouseButton::left);
  mouse_->release(MouseButton::left);
  mouse_->click(MouseButton::right);
  mouse_->press(MouseButton::middle);
  mouse_->release(MouseButton::middle);
  std::vector<InputEvent> buttons;
  for (int i = 0; i < 6; ++i) {
    for (const auto& e : next_frame(*pointer_)) {
      if (e.type != EV_SYN) buttons.push_back(e);
    }
  }
  EXPECT_EQ(buttons, (std::vector<InputEvent>{{EV_KEY, BTN_LEFT, 1},
                                              {EV_KEY, BTN_LEFT, 0},
                                              {EV_KEY, BTN_RIGHT, 1},
                                              {EV_KEY, BTN_RIGHT, 0},
                                              {EV_KEY, BTN_MIDDLE, 1},
                                              {EV_KEY, BTN_MIDDLE, 0}}))
      << describe(buttons);

  mouse_->scroll(0, 1);
  EXPECT_EQ(next_frame(*pointer_),
            (std::vector<InputEvent>{{EV_REL, REL_WHEEL, 1}, {EV_REL, REL_WHEEL_HI_RES, 120}, {EV_SYN, SYN_REPORT, 0}}));
  mouse_->scroll(0, -1);
  EXPECT_EQ(next_frame(*pointer_), (std::vector<InputEvent>{
                                       {EV_REL, REL_WHEEL, -1}, {EV_REL, REL_WHEEL_HI_RES, -120}, {EV_SYN, SYN_REPORT, 0}}));
  mouse_->scroll(2, 0);
  EXPECT_EQ(next_frame(*pointer_), (std::vector<InputEvent>{
                                       {EV_REL, REL_HWHEEL, 2}, {EV_REL, REL_HWHEEL_HI_RES, 240}, {EV_SYN, SYN_REPORT, 0}}));
}

TEST_F(UinputOnKernel, NamedKeysAreTheirKeys) {
  keyboard_->press(NamedKey::enter);
  keyboard_->release(NamedKey::enter);
  keyboard_->press(NamedKey::f5);
  keyboard_->release(NamedKey::f5);
  keyboard_->press(NamedKey::esc);
  keyboard_->release(NamedKey::esc);
  EXPECT_EQ(key_events(*keys_), (std::vector<InputEvent>{{EV_KEY, KEY_ENTER, 1},
                                                         {EV_KEY, KEY_ENTER, 0},
                                                         {EV_KEY, KEY_F5, 1},
                                                         {EV_KEY, KEY_F5, 0},
                                                         {EV_KEY, KEY_ESC, 1},
                                                         {EV_KEY, KEY_ESC, 0}}));
}

TEST_F(UinputOnKernel, TurkishTextIsTypedWithShiftAndAltGrOnTheTurkishLayout) {
  const std::u32string text = U"aç ğ ı İ ö ş ü Ç I i €";
  const std::vector<InputEvent> keys = type(text);
  EXPECT_EQ(decode(keys, "tr"), text) << describe(keys);
  // İ: Shift around the key that types i; € on AltGr; ç plain on its own key.
  const auto has_run = [&](const std::vector<InputEvent>& run) {
    return std::search(keys.begin(), keys.end(), run.begin(), run.end()) != keys.end();
  };
  EXPECT_TRUE(has_run({{EV_KEY, KEY_LEFTSHIFT, 1}, {EV_KEY, KEY_APOSTROPHE, 1}, {EV_KEY, KEY_LEFTSHIFT, 0},
                       {EV_KEY, KEY_APOSTROPHE, 0}}))
      << describe(keys);
  EXPECT_TRUE(has_run({{EV_KEY, KEY_RIGHTALT, 1}, {EV_KEY, KEY_E, 1}, {EV_KEY, KEY_RIGHTALT, 0}, {EV_KEY, KEY_E, 0}}))
      << describe(keys);
  EXPECT_TRUE(has_run({{EV_KEY, KEY_SPACE, 0}, {EV_KEY, KEY_DOT, 1}, {EV_KEY, KEY_DOT, 0}}) ||
              has_run({{EV_KEY, KEY_A, 0}, {EV_KEY, KEY_DOT, 1}, {EV_KEY, KEY_DOT, 0}}))
      << describe(keys);
}

TEST_F(UinputOnKernel, AShiftTheClientHoldsIsAChord) {
  keyboard_->press(NamedKey::shift);
  keyboard_->press(Key{U'ş'});
  keyboard_->release(Key{U'ş'});
  keyboard_->release(NamedKey::shift);
  const auto keys = key_events(*keys_);
  EXPECT_EQ(keys, (std::vector<InputEvent>{{EV_KEY, KEY_LEFTSHIFT, 1},
                                           {EV_KEY, KEY_SEMICOLON, 1},
                                           {EV_KEY, KEY_SEMICOLON, 0},
                                           {EV_KEY, KEY_LEFTSHIFT, 0}}))
      << describe(keys);
  EXPECT_EQ(decode(keys, "tr"), U"Ş");
}

TEST_F(UinputOnKernel, TextComesOutRightWhileTheCompositorShowsCapsLock) {
  EXPECT_TRUE(keys_->has(EV_LED, LED_CAPSL));
  keys_->send(EV_LED, LED_CAPSL, 1);
  const std::u32string text = U"aA ğĞ 1";
  const std::vector<InputEvent> keys = type(text);
  keys_->send(EV_LED, LED_CAPSL, 0);
  EXPECT_EQ(decode(keys, "tr", true), text) << describe(keys);
  // The lower-case a is Shift with the A key.
  const std::vector<InputEvent> shifted_a{{EV_KEY, KEY_LEFTSHIFT, 1}, {EV_KEY, KEY_A, 1}, {EV_KEY, KEY_LEFTSHIFT, 0}};
  EXPECT_TRUE(std::equal(shifted_a.begin(), shifted_a.end(), keys.begin())) << describe(keys);
  // Once the light is off, a is the A key alone again.
  keyboard_->press(Key{U'a'});
  keyboard_->release(Key{U'a'});
  EXPECT_EQ(key_events(*keys_), (std::vector<InputEvent>{{EV_KEY, KEY_A, 1}, {EV_KEY, KEY_A, 0}}));
}

TEST_F(UinputOnKernel, ACharacterTheLayoutLacksIsNotTypedAndReportedOnce) {
  const std::size_t before = devices->log.str().size();
  for (int i = 0; i < 2; ++i) {
    keyboard_->press(Key{U'ж'});
    keyboard_->release(Key{U'ж'});
  }
  keyboard_->press(Key{U'a'});
  keyboard_->release(Key{U'a'});
  EXPECT_EQ(key_events(*keys_), (std::vector<InputEvent>{{EV_KEY, KEY_A, 1}, {EV_KEY, KEY_A, 0}}));
  const std::string said = devices->log.str().substr(before);
  EXPECT_EQ(said, "Keyboard: \"ж\" (U+0436) is not typed: the keyboard layout tr has no key for it\n");
}

// The real server in a Wayland session that offers no remote desktop, its
// screen seen through XWayland (here Xvfb).
TEST(UinputServer, AWaylandSessionWithoutRemoteDesktopTakesUinputAndItsPointerFollowsThePage) {
  ChildOptions options;
  options.env["XKB_DEFAULT_LAYOUT"] = "tr";
  // A session bus without GNOME's remote desktop on it (none at all here).
  options.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/bus";
  // ServerRun clears XDG_SESSION_TYPE for X11 runs; a wrapper sets it back.
  options.args = {"/usr/bin/env", "XDG_SESSION_TYPE=wayland", server_executable(), "--run-server"};
  ServerRun run(1280, 720, options);
  ASSERT_TRUE(run.ready || wait_for_port(8000, 60s)) << run.server->output();
  ASSERT_TRUE(run.server->wait_for_output("Input: uinput (virtual pointer and keyboard; keyboard layout tr; "
                                          "screen size from XWayland)\n",
                                          20s))
      << run.server->output();
  // The tests' own devices go, so that the server's are the only ones of their names.
  devices->TearDown();
  auto pointer = wait_for_device(platform::UINPUT_POINTER_NAME);
  auto keyboard = wait_for_device(platform::UINPUT_KEYBOARD_NAME);
  ASSERT_NE(pointer, nullptr) << run.server->output();
  ASSERT_NE(keyboard, nullptr) << run.server->output();

  WsClient client;
  client.send_text(R"({"type":"MousePos","data":{"x":0.25,"y":0.5}})");
  auto frame = next_frame(*pointer, 5s);
  EXPECT_EQ(static_cast<long long>(pointer->value(EV_ABS, ABS_X)) * 1280 / 65536, 320) << describe(frame);
  EXPECT_EQ(static_cast<long long>(pointer->value(EV_ABS, ABS_Y)) * 720 / 65536, 360) << describe(frame);
  client.send_text(R"({"type":"KeyDown","data":{"key":"ğ"}})");
  client.send_text(R"({"type":"KeyUp","data":{"key":"ğ"}})");
  EXPECT_EQ(key_events(*keyboard, 2s), (std::vector<InputEvent>{{EV_KEY, KEY_LEFTBRACE, 1}, {EV_KEY, KEY_LEFTBRACE, 0}}));
  EXPECT_TRUE(client.open()) << run.server->output();
}


// sway, a wlroots desktop: no remote-desktop interface at all, so input
// goes through uinput and reaches sway through its libinput, as on a PC.
// sway refuses to run as root; it runs as nobody, with seatd opening the
// input devices for it and udevd announcing the server's devices as they
// come.
std::string program_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string file = dir + "/" + name;
    if (access(file.c_str(), X_OK) == 0) return file;
  }
  return {};
}

// What sway's IPC answers to `swaymsg -t what`; empty when it did not.
std::string sway_query(const std::string& socket, const std::string& what) {
  ChildProcess query({.args = {"swaymsg", "-s", socket, "-r", "-t", what}});
  return query.wait_exit(5s) == 0 ? query.output() : std::string{};
}

template <typename Done>
bool wait_until(Done done, std::chrono::milliseconds timeout, std::chrono::milliseconds every = 100ms) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// Ends a desktop daemon as its session would, so that what it started ends
// with it and lets go of the output pipe that the test reads.
struct StopOnExit {
  explicit StopOnExit(ChildProcess& p) : process(p) {}
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;
  ~StopOnExit() {
    process.signal(SIGTERM);
    process.wait_exit(5s);
  }
  ChildProcess& process;
};

TEST(UinputServer, TextAndThePointerReachAWaylandClientInSway) {
  for (const char* program : {"sway", "swaymsg", "seatd", "Xwayland", "weston-eventdemo", "setpriv", "stdbuf"}) {
    if (program_on_path(program).empty()) GTEST_SKIP() << program << " is missing (scripts/install-deps.sh)";
  }
  const char* const udevd = "/lib/systemd/systemd-udevd";
  if (access(udevd, X_OK) != 0) GTEST_SKIP() << udevd << " is missing (scripts/install-deps.sh installs udev)";
  // It hands /dev/uinput to another user: only in the throwaway machine.
  if (std::getenv("VMTEST") == nullptr) GTEST_SKIP() << "runs only inside the test machine (tests/vm/run-tier.sh)";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody to run sway as";
  const std::string uid = std::to_string(nobody->pw_uid), gid = std::to_string(nobody->pw_gid);
  // Only the server's devices, under their names.
  devices->TearDown();

  char dir_template[] = "/tmp/vt-sway-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  ASSERT_EQ(chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const std::string session_file = dir + "/session";
  {
    std::ofstream config(dir + "/config");
    config << "xwayland force\n"
              "output HEADLESS-1 mode 1280x720 position 0 0\n"
              "default_border none\n"
              "input type:keyboard xkb_layout tr\n"
              "exec sh -c 'echo $DISPLAY > "
           << session_file << ".new && mv " << session_file << ".new " << session_file << "'\n";
  }

  ChildProcess udev({.args = {udevd}});
  const StopOnExit stop_udev{udev};
  const group* nogroup = getgrgid(nobody->pw_gid);
  ASSERT_NE(nogroup, nullptr);
  ChildProcess seat({.args = {"seatd", "-u", nobody->pw_name, "-g", nogroup->gr_name}});
  const StopOnExit stop_seat{seat};
  ASSERT_TRUE(wait_until([] { return std::filesystem::exists("/run/seatd.sock"); }, 5s)) << seat.output();
  const std::vector<std::string> as_nobody{"setpriv", "--reuid=" + uid, "--regid=" + gid, "--clear-groups"};
  ChildOptions sway_options{.args = as_nobody};
  for (const char* arg : {"sway", "-c"}) sway_options.args.emplace_back(arg);
  sway_options.args.push_back(dir + "/config");
  sway_options.env = {{"XDG_RUNTIME_DIR", dir}, {"HOME", dir}, {"WLR_BACKENDS", "headless,libinput"},
                      {"WLR_RENDERER", "pixman"}, {"WLR_LIBINPUT_NO_DEVICES", "1"}, {"LIBSEAT_BACKEND", "seatd"}};
  sway_options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK"};
  ChildProcess sway(sway_options);
  const StopOnExit stop_sway{sway};
  // The client starts as soon as sway listens, while XWayland starts.
  std::string wayland_display;
  const auto find_socket = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename();
      if (name.rfind("wayland-", 0) == 0 && entry.is_socket()) wayland_display = name;
    }
    return !wayland_display.empty();
  };
  if (!wait_until(find_socket, 60s)) GTEST_SKIP() << "sway did not start in the test machine:\n" << sway.output();
  ChildOptions client_options{.args = as_nobody};
  for (const auto& arg : event_demo_command()) client_options.args.push_back(arg);
  client_options.env = {{"XDG_RUNTIME_DIR", dir}, {"WAYLAND_DISPLAY", wayland_display}};
  client_options.unset_env = {"DISPLAY"};
  ChildProcess client(client_options);
  // sway runs its exec lines once XWayland is up.
  if (!wait_until([&] { return std::filesystem::exists(session_file); }, 60s)) {
    GTEST_SKIP() << "sway did not start XWayland in the test machine:\n" << sway.output();
  }
  std::string x_display;
  std::ifstream(session_file) >> x_display;
  ASSERT_FALSE(x_display.empty()) << sway.output();

  // The server runs as the desktop's user, as XWayland lets only that user
  // in; /dev/uinput is theirs, as the uaccess tag of the udev rule makes it
  // for the user at the PC.
  ASSERT_EQ(chown("/dev/uinput", nobody->pw_uid, nobody->pw_gid), 0);
  ChildOptions options{.args = as_nobody};
  options.args.push_back(server_executable());
  options.args.emplace_back("--run-server");
  options.env = {{"HOME", dir}, {"XDG_SESSION_TYPE", "wayland"}, {"XDG_RUNTIME_DIR", dir}, {"WAYLAND_DISPLAY", wayland_display},
                 {"DISPLAY", x_display}, {"XKB_DEFAULT_LAYOUT", "tr"},
                 // sway has no session bus; the server must not find GNOME's or a portal on one.
                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
  ChildProcess server(options);
  std::string ipc;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("sway-ipc.", 0) == 0) ipc = entry.path();
  }
  ASSERT_FALSE(ipc.empty()) << sway.output();
  ASSERT_TRUE(wait_for_port(8000, 60s)) << server.output();
  // Each query is a process: asked seldom, as the machine is emulated.
  const std::string client_pid = "\"pid\": " + std::to_string(client.pid()) + ",";
  ASSERT_TRUE(wait_until([&] { return sway_query(ipc, "get_tree").find(client_pid) != std::string::npos; }, 60s,
                         250ms))
      << client.output() << sway.output();
  ASSERT_TRUE(server.wait_for_output(
      "Input: uinput (virtual pointer and keyboard; keyboard layout tr; screen size from XWayland)\n", 20s))
      << server.output();
  // sway takes the server's devices as a PC's: through udev and libinput.
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string inputs = sway_query(ipc, "get_inputs");
        return inputs.find(platform::UINPUT_POINTER_NAME) != std::string::npos &&
               inputs.find(platform::UINPUT_KEYBOARD_NAME) != std::string::npos;
      },
      20s, 250ms))
      << sway_query(ipc, "get_inputs") << sway.output();

  WsClient ws;
  // Key by key, as a phone sends them: the emulated machine's sway can
  // fall behind by more than the few dozen events that the kernel keeps for
  // it, and libinput drops what overflowed.
  send_pointer_and_text(ws, "ç ğ ı İ ö ş ü Ç", 100ms);
  const std::u32string want = U"ç ğ ı İ ö ş ü Ç\r";
  const ClientLog log = wait_for_client_log(client, want.size(), 2, 15s);
  ASSERT_GE(log.motions.size(), 2u) << client.output() << server.output();
  // The window fills the 1280 by 720 output from its corner: the middle,
  // then 7 right and 3 down (within the pointer's axis steps).
  const auto [x, y] = log.motions.back();
  EXPECT_NEAR(x, 647.0, 1.0) << client.output();
  EXPECT_NEAR(y, 363.0, 1.0) << client.output();
  EXPECT_EQ(log.buttons, (std::vector<std::string>{"272 pressed", "272 released"})) << client.output();
  EXPECT_EQ(utf8(log.typed), utf8(want)) << client.output() << server.output() << sway.output();
  EXPECT_TRUE(ws.open()) << server.output();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vt::test
