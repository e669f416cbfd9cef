// The real server on a headless GNOME Wayland desktop: what a phone sees
// (/video_feed) and what its input does (/ws) with Wayland-native windows,
// and the server outliving the compositor.

#include "tests/support/child_process.h"
#include "tests/support/net_client.h"
#include "tests/ocr/support/fake_translate_server.h"
#include "tests/wayland/desktop_checks.h"
#include "tests/wayland/gnome_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <chrono>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>
#include <string>
#include <thread>

namespace vt::test {
namespace {

using namespace std::chrono_literals;

constexpr int WIDTH = 1280;
constexpr int HEIGHT = 720;

// The desktop with the real server on it.
struct WaylandRun {
  explicit WaylandRun(const std::string& layout = "us") : session(WIDTH, HEIGHT, layout) {
    if (!session.skip_reason().empty()) return;
    server = session.run_program(server_executable(), {"--run-server"});
    ready = wait_for_port(8000, 20s);
  }

  GnomeSession session;
  std::unique_ptr<ChildProcess> server;
  bool ready = false;
};

#define SKIP_WITHOUT_DESKTOP(run)                                                   \
  if (!(run).session.skip_reason().empty()) GTEST_SKIP() << (run).session.skip_reason(); \
  ASSERT_TRUE((run).ready) << (run).server->output()

TEST(GnomeDesktop, StartUpNamesTheBackendAndTheFeedShowsAMovingClient) {
  WaylandRun run;
  SKIP_WITHOUT_DESKTOP(run);
  EXPECT_TRUE(run.server->wait_for_output("Screen capture: GNOME (PipeWire)\n", 5s)) << run.server->output();
  auto client = run.session.run({"weston-simple-shm"});

  MjpegClient viewer;
  ASSERT_EQ(viewer.head().status, 200);
  const cv::Mat first = first_picture(viewer, 10s);
  ASSERT_FALSE(first.empty()) << run.server->output();
  // The monitor's size, scaled by the feed's default 0.8.
  EXPECT_EQ(first.cols, WIDTH * 4 / 5);
  EXPECT_EQ(first.rows, HEIGHT * 4 / 5);
  // The client animates a 250 by 250 pixel picture: successive parts differ
  // there, several times over.
  EXPECT_EQ(successive_changes(viewer, first, 3, 500, 5s), 3) << run.server->output();
}

TEST(GnomeDesktop, PointerAndTypedTextReachAWaylandClient) {
  // The PC's layout is Turkish, as the Turkish letters' users have it.
  WaylandRun run("tr");
  SKIP_WITHOUT_DESKTOP(run);
  // Nearly as large as the monitor, so that its middle is the monitor's.
  auto client = run.session.run(event_demo_command());
  // The window is up once the feed shows it.
  ASSERT_TRUE(feed_shows_window([] {}, 10s)) << "the client's window never showed\n" << run.server->output();
  WsClient ws;
  // ж is on no key of the Turkish layout: mutter drops it, and the server
  // says so once.
  send_pointer_and_text(ws, "жaç ğ ı İ ö ş ü Çж");

  const std::u32string want = U"aç ğ ı İ ö ş ü Ç\r";
  const ClientLog log = wait_for_client_log(*client, want.size(), 2, 10s);
  ASSERT_GE(log.motions.size(), 2u) << client->output() << run.server->output();
  // The relative move is exactly the one asked for, from where MousePos put it.
  const auto [x0, y0] = log.motions[log.motions.size() - 2];
  const auto [x1, y1] = log.motions.back();
  EXPECT_DOUBLE_EQ(x1 - x0, 7.0);
  EXPECT_DOUBLE_EQ(y1 - y0, 3.0);
  EXPECT_EQ(log.buttons, (std::vector<std::string>{"272 pressed", "272 released"})) << client->output();
  EXPECT_EQ(utf8(log.typed), utf8(want)) << client->output();
  const std::string missing = "Keyboard: \"ж\" (U+0436) is not typed: the keyboard layout tr has no key for it";
  EXPECT_TRUE(run.server->wait_for_output(missing, 2s)) << run.server->output();
  const std::string out = run.server->output();
  EXPECT_EQ(out.find(missing, out.find(missing) + 1), std::string::npos) << out;
  EXPECT_TRUE(ws.open()) << run.server->output();
}

bool at_pixel(const nlohmann::json& data, int x, int y) { return vt::test::at_pixel(data, x, y, WIDTH, HEIGHT); }

TEST(GnomeDesktop, ThePageHearsWhereThePointerIsFromTheCast) {
  WaylandRun run;
  SKIP_WITHOUT_DESKTOP(run);
  EXPECT_TRUE(run.server->wait_for_output("Input: GNOME (remote desktop)\n", 5s)) << run.server->output();
  WsClient ws;
  // Before any input of ours, the pointer is known from the cast's cursor data alone.
  auto seen = pointer_until(ws, [](const nlohmann::json&) { return true; }, 10s);
  ASSERT_TRUE(seen) << run.server->output();
  EXPECT_EQ((*seen)["visible"], true) << seen->dump();
  EXPECT_EQ((*seen)["shape"], "arrow") << seen->dump();

  ws.send_text(R"({"type":"MousePos","data":{"x":0.25,"y":0.75}})");
  seen = pointer_until(ws, [](const nlohmann::json& d) { return at_pixel(d, 320, 540); }, 5s);
  ASSERT_TRUE(seen) << run.server->output();
  EXPECT_TRUE(at_pixel(*seen, 320, 540)) << seen->dump();
  ws.send_text(R"({"type":"MouseMove","data":{"dx":40,"dy":-30}})");
  seen = pointer_until(ws, [](const nlohmann::json& d) { return at_pixel(d, 360, 510); }, 5s);
  ASSERT_TRUE(seen) << run.server->output();
  EXPECT_TRUE(at_pixel(*seen, 360, 510)) << seen->dump();
  EXPECT_EQ((*seen)["visible"], true) << seen->dump();
}

TEST(GnomeDesktop, APointerThatAClientHidesIsNotVisible) {
  WaylandRun run;
  SKIP_WITHOUT_DESKTOP(run);
  // A full-screen client that sets no cursor image while the pointer is over it.
  auto client = run.session.run({"weston-simple-egl", "-f"});
  ASSERT_TRUE(feed_shows_window([] {}, 10s)) << "the client's window never showed\n" << client->output();
  WsClient ws;
  ws.send_text(R"({"type":"MousePos","data":{"x":0.5,"y":0.5}})");
  ws.send_text(R"({"type":"MouseMove","data":{"dx":5,"dy":5}})");
  auto seen = pointer_until(
      ws, [](const nlohmann::json& d) { return at_pixel(d, 645, 365) && d["visible"] == false; }, 10s);
  ASSERT_TRUE(seen) << run.server->output();
  EXPECT_TRUE(at_pixel(*seen, 645, 365)) << seen->dump();
  EXPECT_EQ((*seen)["visible"], false) << seen->dump();
  // Without the client the desktop's own pointer shows again.
  client.reset();
  seen = pointer_until(ws, [](const nlohmann::json& d) { return d["visible"] == true; }, 10s);
  ASSERT_TRUE(seen) << run.server->output();
  EXPECT_EQ((*seen)["visible"], true) << seen->dump();
}

TEST(GnomeDesktop, ServerOutlivesTheCompositorAndResumesTheFeed) {
  WaylandRun run;
  SKIP_WITHOUT_DESKTOP(run);
  auto client = run.session.run({"weston-simple-shm"});
  MjpegClient viewer;
  const cv::Mat before = first_picture(viewer, 10s);
  ASSERT_FALSE(before.empty()) << run.server->output();
  ASSERT_TRUE(feed_changes(viewer, before, 500, 10s)) << run.server->output();

  run.session.kill_compositor();
  client.reset();
  // The server says why, once, and keeps answering.
  EXPECT_TRUE(run.server->wait_for_output("GNOME remote desktop unavailable: ", 10s)) << run.server->output();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(http_request("GET", "/api/health").status, 200);
  ASSERT_TRUE(run.server->running()) << run.server->output();

  ASSERT_TRUE(run.session.start_compositor()) << run.session.compositor_output();
  client = run.session.run({"weston-simple-shm"});
  // The viewer that stayed sees the new desktop, and its client moving.
  cv::Mat after;
  ASSERT_TRUE(feed_changes(viewer, before, 500, 20s, &after)) << run.server->output();
  EXPECT_TRUE(feed_changes(viewer, after, 500, 10s)) << run.server->output();
  EXPECT_TRUE(run.server->wait_for_output("GNOME remote desktop is back\n", 5s)) << run.server->output();
  const std::string out = run.server->output();
  const auto first = out.find("GNOME remote desktop unavailable: ");
  EXPECT_EQ(out.find("GNOME remote desktop unavailable: ", first + 1), std::string::npos) << out;
}

TEST(GnomeDesktop, ScreenTextDrawnByAWaylandClientIsRecognised) {
  FakeTranslateServer translator;
  GnomeSession session(WIDTH, HEIGHT);
  if (!session.skip_reason().empty()) GTEST_SKIP() << session.skip_reason();
  const std::string line = "Open the settings window";
  // A full-screen terminal whose shell shows the line at its top left.
  const std::string shell = session.add_script("show-text", "#!/bin/sh\nprintf '%s' \"" + line + "\"\nexec sleep 600\n");
  auto terminal = session.run(
      {"weston-terminal", "--fullscreen", "--font=DejaVu Sans Mono", "--font-size=16", "--shell=" + shell});
  auto server = session.run_program(server_executable(), {"--run-server"},
                                    {{"VELMORA_TRANSLATE_URL", translator.base_url()}, {"LANG", "en_US.UTF-8"}});
  ASSERT_TRUE(wait_for_port(8000, 20s)) << server->output();
  WsClient ws;
  const nlohmann::json update = {
      {"type", "UpdateOCR"},
      {"data", {{"enabled", true}, {"rect", {{"x", 0.0}, {"y", 0.0}, {"w", 0.45}, {"h", 0.06}}}}}};
  std::string recognised;
  const auto until = std::chrono::steady_clock::now() + 40s;
  ws.send_text(update.dump());
  while (std::chrono::steady_clock::now() < until && recognised.find(line) == std::string::npos) {
    const auto text = ws.read(5s);
    if (!text) continue;
    const auto result = nlohmann::json::parse(*text, nullptr, false);
    if (result.is_object() && result.value("type", "") == "OCRResult") recognised = result.value("original", "");
  }
  EXPECT_NE(recognised.find(line), std::string::npos) << recognised << "\n" << server->output();
}

}  // namespace
}  // namespace vt::test
