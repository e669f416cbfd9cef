// The virtual pad on a real kernel (run inside the test machine, as root):
// the real server on a private Xvfb creates it on /dev/uinput; the test reads
// the device on its event node as a game would, and asks SDL2 what it sees.

#include "tests/e2e/server_fixture.h"
#include "tests/vm/evdev_device.h"
#include "tests/vm/sdl_controllers.h"

#include <linux/input-event-codes.h>
#include <linux/input.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace vt::test {
namespace {

constexpr const char* PAD_NAME = "Microsoft X-Box 360 pad";

// The data is pasted in as it stands, so it must be valid JSON itself: {"lx":1} becomes
// {"type":"GamepadState","data":{"lx":1}}.
std::string gamepad_state(const std::string& data) { return R"({"type":"GamepadState","data":)" + data + "}"; }

// Events up to and including the next SYN_REPORT; empty when none came.
// A report that fills the kernel's per-device buffer (every key and axis
// changing at once) is closed by the kernel itself, with a SYN_REPORT of
// value 1 in place of the pad's own: the same one report to a reader, so
// the value is not compared.
std::vector<InputEvent> next_report(EvdevDevice& pad, std::chrono::milliseconds timeout = 3s) {
  std::vector<InputEvent> events;
  // The timeout bounds the wait for each event, not for the whole report. If the device falls
  // quiet halfway, the events read so far come back without a closing SYN_REPORT, and a comparison
  // with a full report fails.
  while (auto e = pad.next(timeout)) {
    if (e->type == EV_SYN && e->code == SYN_REPORT) e->value = 0;
    events.push_back(*e);
    if (e->type == EV_SYN) break;
  }
  return events;
}

// The real server with its pad, started once for the whole run: a start
// takes seconds under software emulation, the first one the longest.
class PadServer : public testing::Environment {
 public:
  // Nothing is asserted here. A failed start leaves ready false or pad null, and
  // PadOnKernel::SetUp turns that into a failure with the server's output in each test that needs
  // the pad.
  void SetUp() override {
    run = std::make_unique<ServerRun>(640, 480);
    run->ready = run->ready || wait_for_port(8000, 60s);
    if (!run->ready) return;
    // The text is the common start of the "Initialized" and "Disabled" messages, so a server that
    // could not make its pad ends this wait early too.
    run->server->wait_for_output("Virtual Gamepad", 10s);
    // The event node may turn up later than the server's message, so it is looked for up to 100
    // times, 20 ms apart: about two seconds of sleep at most.
    for (int i = 0; i < 100 && !pad; ++i) {
      pad = EvdevDevice::find(PAD_NAME);
      if (!pad) std::this_thread::sleep_for(20ms);
    }
  }
  // Reverse order of use: the connection and the device's reader go before the server they depend
  // on.
  void TearDown() override {
    client.reset();
    pad.reset();
    run.reset();
  }

  std::unique_ptr<ServerRun> run;
  std::unique_ptr<EvdevDevice> pad;
  // Made on demand by PadOnKernel::SetUp and shared by the tests; it is replaced only when a test
  // finds it closed.
  std::unique_ptr<WsClient> client;
};

// Registered during static initialization, which is before RUN_ALL_TESTS, as googletest requires.
// Googletest owns the object and deletes it; this pointer only gives the fixtures access and must
// not be deleted.
PadServer* const server_env = static_cast<PadServer*>(testing::AddGlobalTestEnvironment(new PadServer));

class PadOnKernel : public testing::Test {
 protected:
  void SetUp() override {
    run_ = server_env->run.get();
    ASSERT_TRUE(run_->ready) << run_->server->output();
    pad_ = server_env->pad.get();
    ASSERT_NE(pad_, nullptr) << "no input device named \"" << PAD_NAME << "\"; server said:\n"
                             << run_->server->output();
    auto& client = server_env->client;
    if (!client || !client->open()) client = std::make_unique<WsClient>();
    client_ = client.get();
    // Events left over from an earlier test are thrown away, so that the first report read is the
    // one this test caused. This empties the queue but does not reset the pad: a test that moves
    // something has to end with the neutral message "{}", because the kernel reports only changes
    // and the next test counts from neutral.
    while (pad_->next(0ms)) {
    }
  }

  // Sends one message; gives the report it caused.
  std::vector<InputEvent> report_of(const std::string& data) {
    // The message has to change something. The kernel drops values equal to the current ones, so a
    // repeated state gives no report, and the call returns an empty list after the full 3 s
    // timeout.
    client_->send_text(gamepad_state(data));
    return next_report(*pad_);
  }

  ServerRun* run_ = nullptr;
  EvdevDevice* pad_ = nullptr;
  WsClient* client_ = nullptr;
};

TEST_F(PadOnKernel, StartUpSaysSoAndHealthReportsIt) {
  const std::string out = run_->server->output();
  EXPECT_NE(out.find("Virtual Gamepad Initialized\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Virtual Gamepad Disabled"), std::string::npos) << out;
  const HttpResponse health = http_request("GET", "/api/health");
  ASSERT_EQ(health.status, 200);
  EXPECT_EQ(nlohmann::json::parse(health.body).at("gamepad"), true) << health.body;
}

TEST_F(PadOnKernel, HasTheIdentityKeysAndAxesOfAWiredXbox360Pad) {
  EXPECT_EQ(pad_->name(), PAD_NAME);
  EXPECT_EQ(pad_->bustype(), BUS_USB);
  EXPECT_EQ(pad_->vendor(), 0x045e);
  EXPECT_EQ(pad_->product(), 0x028e);
  EXPECT_EQ(pad_->version(), 0x0110);
  // Whole lists are compared, so one code too many fails as surely as a missing one. The expected
  // codes stand in ascending numeric order.
  EXPECT_EQ(pad_->codes(EV_KEY), (std::vector<unsigned>{BTN_A, BTN_B, BTN_X, BTN_Y, BTN_TL, BTN_TR, BTN_SELECT,
                                                        BTN_START, BTN_MODE, BTN_THUMBL, BTN_THUMBR}));
  EXPECT_EQ(pad_->codes(EV_ABS),
            (std::vector<unsigned>{ABS_X, ABS_Y, ABS_Z, ABS_RX, ABS_RY, ABS_RZ, ABS_HAT0X, ABS_HAT0Y}));
  EXPECT_FALSE(pad_->has_type(EV_REL));
  // These ranges are what the report table below scales to: a stick at 1 gives 32767, a full
  // trigger 255, and a hat has only -1, 0 and 1.
  const AxisInfo stick{-32768, 32767, 16, 128}, trigger{0, 255, 0, 0}, hat{-1, 1, 0, 0};
  EXPECT_EQ(pad_->axis(ABS_X), stick);
  EXPECT_EQ(pad_->axis(ABS_Y), stick);
  EXPECT_EQ(pad_->axis(ABS_RX), stick);
  EXPECT_EQ(pad_->axis(ABS_RY), stick);
  EXPECT_EQ(pad_->axis(ABS_Z), trigger);
  EXPECT_EQ(pad_->axis(ABS_RZ), trigger);
  EXPECT_EQ(pad_->axis(ABS_HAT0X), hat);
  EXPECT_EQ(pad_->axis(ABS_HAT0Y), hat);
}

// One message from the neutral state: the one report it gives (its events
// in the order the pad writes them: axes, then keys, then SYN_REPORT).
struct ReportCase {
  // Becomes part of the googletest name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  std::string name;
  std::string data;
  // Only values that differ from neutral belong here. In TriggersClamped, trigger_l of -1 is
  // clamped to 0, where the trigger already rests, so no ABS_Z event is listed.
  std::vector<InputEvent> events;  // without the closing SYN_REPORT
};

// Inside this namespace the name hides the C library's global abs.
InputEvent abs(unsigned code, int value) { return {EV_ABS, code, value}; }
InputEvent key(unsigned code) { return {EV_KEY, code, 1}; }

class Report : public PadOnKernel, public testing::WithParamInterface<ReportCase> {};

TEST_P(Report, OneMessageGivesOneReportAndNeutralUndoesIt) {
  const ReportCase& c = GetParam();
  std::vector<InputEvent> expected = c.events;
  expected.push_back({EV_SYN, SYN_REPORT, 0});
  const auto got = report_of(c.data);
  EXPECT_EQ(got, expected) << c.data << " gave:" << describe(got);

  // The empty message is the neutral state: every value back, in one report.
  std::vector<InputEvent> back;
  // Zero is the rest value of the sticks, triggers, hats and keys alike, so the expected undo is
  // the same list with zeros: DpadUp's ABS_HAT0Y goes from -1 to 0. The order stays, since the pad
  // writes its events in a fixed order whatever their values.
  for (const auto& e : c.events) back.push_back({e.type, e.code, 0});
  back.push_back({EV_SYN, SYN_REPORT, 0});
  const auto undone = report_of("{}");
  EXPECT_EQ(undone, back) << "{} gave:" << describe(undone);
  EXPECT_FALSE(pad_->next(30ms)) << "an event after the report";
}

// Sticks are scaled by 32767 and rounded: 0.25 gives 8191.75, so 8192, and -0.5 gives -16383.5, so
// -16384. Full left is therefore -32767; only a value beyond -1, such as -2, reaches the axis
// minimum of -32768. Triggers scale by 255, so 0.5 gives 127.5 and then 128. For buttons, a
// non-empty string or array counts as pressed, even "0", "false" and [0], while 0, false, null and
// "" count as released.
INSTANTIATE_TEST_SUITE_P(
    Table, Report,
    testing::Values(
        ReportCase{"LeftStickRight", R"({"lx":1})", {abs(ABS_X, 32767)}},
        ReportCase{"LeftStickLeftClamped", R"({"lx":-2})", {abs(ABS_X, -32768)}},
        // The message's y grows downward, as evdev's does.
        ReportCase{"LeftStickDown", R"({"ly":1})", {abs(ABS_Y, 32767)}},
        ReportCase{"RightStickHalfUp", R"({"rx":0.25,"ry":-0.5})", {abs(ABS_RX, 8192), abs(ABS_RY, -16384)}},
        ReportCase{"StringsAndHugeNumbers", R"({"lx":"-0.5","ly":1e300})", {abs(ABS_X, -16384), abs(ABS_Y, 32767)}},
        ReportCase{"NotANumberCountsAsCentre", R"({"lx":"nan","rx":"inf","btn_b":1})",
                   {key(BTN_B)}},
        ReportCase{"Triggers", R"({"trigger_l":0.5,"trigger_r":"1"})", {abs(ABS_Z, 128), abs(ABS_RZ, 255)}},
        ReportCase{"TriggersClamped", R"({"trigger_l":-1,"trigger_r":7,"btn_x":true})",
                   {abs(ABS_RZ, 255), key(BTN_X)}},
        ReportCase{"FaceButtons", R"({"btn_a":true,"btn_b":"0","btn_x":"false","btn_y":[0]})",
                   {key(BTN_A), key(BTN_B), key(BTN_X), key(BTN_Y)}},
        ReportCase{"ShouldersBackStart", R"({"btn_lb":1,"btn_rb":1,"btn_back":1,"btn_start":1})",
                   {key(BTN_TL), key(BTN_TR), key(BTN_SELECT), key(BTN_START)}},
        ReportCase{"FalseValuesRelease", R"({"btn_a":0,"btn_b":false,"btn_x":null,"btn_y":"","btn_start":1})",
                   {key(BTN_START)}},
        ReportCase{"NoGuideFromTheMessage", R"({"btn_guide":1,"btn_mode":1,"btn_y":1})", {key(BTN_Y)}},
        ReportCase{"DpadUp", R"({"dpad_u":1})", {abs(ABS_HAT0Y, -1)}},
        ReportCase{"DpadDown", R"({"dpad_d":1})", {abs(ABS_HAT0Y, 1)}},
        ReportCase{"DpadLeft", R"({"dpad_l":1})", {abs(ABS_HAT0X, -1)}},
        ReportCase{"DpadRight", R"({"dpad_r":1})", {abs(ABS_HAT0X, 1)}},
        ReportCase{"DpadDiagonal", R"({"dpad_u":1,"dpad_r":1})", {abs(ABS_HAT0X, 1), abs(ABS_HAT0Y, -1)}},
        // Opposite directions held together cancel, as on the pad itself.
        ReportCase{"DpadUpAndDownCancel", R"({"dpad_u":1,"dpad_d":1,"dpad_l":1})", {abs(ABS_HAT0X, -1)}},
        ReportCase{"Everything",
                   R"({"lx":1,"ly":-1,"rx":-1,"ry":1,"trigger_l":1,"trigger_r":1,"btn_a":1,"btn_b":1,"btn_x":1,)"
                   R"("btn_y":1,"btn_lb":1,"btn_rb":1,"btn_back":1,"btn_start":1,"dpad_d":1,"dpad_r":1})",
                   {abs(ABS_X, 32767), abs(ABS_Y, -32767), abs(ABS_RX, -32767), abs(ABS_RY, 32767),
                    abs(ABS_Z, 255), abs(ABS_RZ, 255), abs(ABS_HAT0X, 1), abs(ABS_HAT0Y, 1), key(BTN_A),
                    key(BTN_B), key(BTN_X), key(BTN_Y), key(BTN_TL), key(BTN_TR), key(BTN_SELECT),
                    key(BTN_START)}}),
    [](const testing::TestParamInfo<ReportCase>& p) { return p.param.name; });

TEST_F(PadOnKernel, AMessageReplacesTheWholeState) {
  // Three events: ABS_X, BTN_X and the SYN_REPORT.
  ASSERT_EQ(report_of(R"({"lx":1,"btn_x":1})").size(), 3u);
  const auto got = report_of(R"({"btn_a":true})");
  // Fields absent from the second message fall back to neutral, so the stick centres and X is
  // released though neither was named. A's press comes before X's release because keys are written
  // in a fixed order, not by what happened to them.
  EXPECT_EQ(got, (std::vector<InputEvent>{abs(ABS_X, 0), key(BTN_A), {EV_KEY, BTN_X, 0}, {EV_SYN, SYN_REPORT, 0}}))
      << describe(got);
  report_of("{}");
}

TEST_F(PadOnKernel, AMalformedNumberEndsTheConnectionAndReportsNothing) {
  // A connection of its own, because the server closes it; the shared client has to survive to
  // show that others are unaffected.
  WsClient other;
  // A null button merely counts as released, but a null stick value is an error. The valid btn_a
  // beside it shows that no part of a bad message is applied.
  other.send_text(gamepad_state(R"({"btn_a":true,"lx":null})"));
  ASSERT_TRUE(other.wait_closed(5s));
  EXPECT_EQ(other.close_code(), 1007);
  const auto stray = pad_->next(200ms);
  // The streamed text is evaluated only when the expectation fails, so stray is dereferenced only
  // when there is an event.
  EXPECT_FALSE(stray) << describe(*stray);
  EXPECT_EQ(pad_->value(EV_KEY, BTN_A), 0);
  // The server and the other connection go on.
  EXPECT_EQ(report_of(R"({"btn_a":true})").size(), 2u);
  report_of("{}");
}

TEST_F(PadOnKernel, TheLastStateStaysAfterItsSenderLeft) {
  {
    WsClient other;
    other.send_text(gamepad_state(R"({"ly":1,"btn_rb":1})"));
    // The report is read before the sender goes out of scope, so the state has surely reached the
    // pad when the connection ends.
    EXPECT_EQ(next_report(*pad_).size(), 3u);
  }
  // Silence here means that the disconnect released nothing. The state belongs to the pad, not to
  // the connection, which is why the shared client can clear it below.
  EXPECT_FALSE(pad_->next(300ms));
  EXPECT_EQ(pad_->value(EV_ABS, ABS_Y), 32767);
  EXPECT_EQ(pad_->value(EV_KEY, BTN_TR), 1);
  report_of("{}");
}

TEST_F(PadOnKernel, SdlSeesAnXbox360ControllerWhoseAAndLeftStickFollow) {
  std::unique_ptr<SdlControllers> sdl;
  try {
    sdl = std::make_unique<SdlControllers>();
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no SDL2 here (Debian's libsdl2-2.0-0): " << e.what();
  }
  const auto joysticks = sdl->joysticks(3s);
  int index = -1;
  std::string seen;
  for (std::size_t i = 0; i < joysticks.size(); ++i) {
    const SdlJoystick& j = joysticks[i];
    seen += "\n  " + j.name + " " + std::to_string(j.vendor) + ":" + std::to_string(j.product) +
            " controller=" + std::to_string(j.game_controller) + " type=" + std::to_string(j.controller_type);
    // The list has one entry per SDL device index, in order, so this position can be passed to
    // open().
    if (j.vendor == 0x045e && j.product == 0x028e) index = static_cast<int>(i);
  }
  ASSERT_GE(index, 0) << "SDL " << sdl->version() << " sees:" << seen;
  EXPECT_TRUE(joysticks[index].game_controller) << seen;
  EXPECT_EQ(joysticks[index].controller_type, SdlControllers::XBOX360) << seen;
  ASSERT_TRUE(sdl->open(index));

  struct Step {
    std::string data;
    int a, x, y;
  };
  // SDL's y axis grows downward like the message's, so signs pass through unchanged. Each step
  // changes both x and y, so the state left by the step before cannot satisfy the wait. The last
  // step also leaves the pad neutral for the next test.
  const Step steps[] = {{R"({"btn_a":true,"lx":1,"ly":-1})", 1, 32767, -32767},
                        {R"({"lx":-0.5,"ly":0.5})", 0, -16384, 16384},
                        {"{}", 0, 0, 0}};
  for (const Step& s : steps) {
    client_->send_text(gamepad_state(s.data));
    int a = -1, x = 0, y = 0;
    // Polls for about two seconds until all three values match at once; on a timeout the last
    // values read go to the checks below, which show what differs.
    for (int i = 0; i < 200; ++i) {
      a = sdl->button(SdlControllers::BUTTON_A);
      x = sdl->axis(SdlControllers::AXIS_LEFTX);
      y = sdl->axis(SdlControllers::AXIS_LEFTY);
      if (a == s.a && x == s.x && y == s.y) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(a, s.a) << s.data;
    EXPECT_EQ(x, s.x) << s.data;
    EXPECT_EQ(y, s.y) << s.data;
  }
}

// A desktop user whose session may not open /dev/uinput is told what to do.
TEST(PadStartUp, WithoutPermissionSaysWhatToDo) {
  struct stat st {};
  ASSERT_EQ(stat("/dev/uinput", &st), 0);
  // With write permission for everyone, dropping to another user would not provoke the refusal
  // this test is about.
  if ((st.st_mode & S_IWOTH) != 0) GTEST_SKIP() << "/dev/uinput is writable by everyone here";
  // The supplementary groups are cleared too, since one kept from root could still grant access to
  // the device.
  const std::vector<std::string> as_nobody{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  ChildOptions probe;
  probe.args = as_nobody;
  probe.args.insert(probe.args.end(), {"test", "-x", server_executable()});
  // The same unprivileged user may be unable to reach the build directory. That says nothing about
  // the pad, so it skips the test rather than failing it.
  if (ChildProcess(probe).wait_exit(10s) != 0) {
    GTEST_SKIP() << "an unprivileged user cannot run " << server_executable();
  }
  ChildOptions options;
  options.args = as_nobody;
  options.args.insert(options.args.end(), {server_executable(), "--run-server"});
  ChildProcess server(options);
  // This wait ends on either verdict; the check after it demands the exact refusal and its advice.
  EXPECT_TRUE(server.wait_for_output("Virtual Gamepad", 20s)) << server.output();
  EXPECT_NE(server.output().find("Virtual Gamepad Disabled: no permission on /dev/uinput: "
                                 "install the package's udev rule"),
            std::string::npos)
      << server.output();
}

}  // namespace
}  // namespace vt::test
