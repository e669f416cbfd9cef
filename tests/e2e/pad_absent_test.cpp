// The server on a machine without /dev/uinput (these machines): it says so
// at start with what to do, reports no pad, and every "GamepadState",
// malformed or not, leaves the connection working. In a Wayland session
// without a remote-desktop interface, where input would go through uinput,
// it says why it cannot and drives XWayland's windows instead.

#include "tests/e2e/server_fixture.h"

#include <unistd.h>

#include <thread>

namespace vt::test {
namespace {

// Where the X pointer is once it reached `want`, or after two seconds.
std::pair<int, int> pointer_soon_at(ServerRun& run, std::pair<int, int> want) {
  std::pair<int, int> seen = run.desktop.pointer();
  for (int i = 0; i < 200 && seen != want; ++i) {
    std::this_thread::sleep_for(10ms);
    seen = run.desktop.pointer();
  }
  return seen;
}

TEST(PadAbsent, StartUpSaysWhatToDoAndGamepadMessagesAreIgnored) {
  if (access("/dev/uinput", F_OK) == 0) {
    GTEST_SKIP() << "this machine has /dev/uinput; the tests labelled vm show the pad at work";
  }
  ServerRun run(320, 240);
  ASSERT_TRUE(run.ready) << run.server->output();
  const std::string start = run.server->output();
  EXPECT_EQ(start.rfind("Virtual Gamepad Disabled: /dev/uinput is missing: load the uinput "
                        "module (modprobe uinput",
                        0),
            0u)
      << start;
  // Whether OCR is on depends on the language data of this machine, not on the pad.
  EXPECT_EQ(http_request("GET", "/api/health").body.rfind(R"({"status":"ok","gamepad":false,"ocr":)", 0), 0u);

  WsClient client;
  for (const char* m : {R"({"type":"GamepadState","data":{"lx":1,"btn_a":true}})",
                        R"({"type":"GamepadState","data":{"lx":null}})", R"({"type":"GamepadState","data":[1]})",
                        R"({"type":"GamepadState","data":"up"})", R"({"type":"GamepadState"})"}) {
    client.send_text(m);
  }
  // The same connection still drives the pointer afterwards.
  client.send_text(R"({"type":"MousePos","data":{"x":0.25,"y":0.75}})");
  EXPECT_EQ(pointer_soon_at(run, {80, 180}), (std::pair{80, 180}));
  EXPECT_FALSE(client.wait_closed(300ms)) << "closed with " << client.close_code();
  const std::string after = run.server->output();
  EXPECT_EQ(after.find("Gamepad", start.find('\n')), std::string::npos) << after;
}

TEST(PadAbsent, AWaylandSessionWithoutUinputSaysWhyAndDrivesXWayland) {
  if (access("/dev/uinput", F_OK) == 0) {
    GTEST_SKIP() << "this machine has /dev/uinput; the tests labelled vm show the uinput input at work";
  }
  ChildOptions options;
  // A Wayland session whose bus has no GNOME remote desktop; Xvfb stands for XWayland.
  options.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/bus";
  options.args = {"/usr/bin/env", "XDG_SESSION_TYPE=wayland", server_executable(), "--run-server"};
  ServerRun run(320, 240, options);
  ASSERT_TRUE(run.ready) << run.server->output();
  // The port answers as soon as start-up has printed its lines; they may still be on their way here.
  EXPECT_TRUE(run.server->wait_for_output("\nInput: X11 (XWayland windows only): no virtual pointer and keyboard: "
                                          "/dev/uinput is missing: load the uinput module (modprobe uinput",
                                          5s))
      << run.server->output();
  EXPECT_TRUE(run.server->wait_for_output("\nScreen capture: X11 (XWayland only: ", 5s)) << run.server->output();

  WsClient client;
  client.send_text(R"({"type":"MousePos","data":{"x":0.25,"y":0.75}})");
  EXPECT_EQ(pointer_soon_at(run, {80, 180}), (std::pair{80, 180}));
}

}  // namespace
}  // namespace vt::test
