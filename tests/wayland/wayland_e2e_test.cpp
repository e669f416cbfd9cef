// The real server on a headless GNOME Wayland desktop: what a phone sees
// (/video_feed) and what its input does (/ws) with Wayland-native windows,
// and the server outliving the compositor.

#include "tests/support/child_process.h"
#include "tests/support/net_client.h"
#include "tests/ocr/support/fake_translate_server.h"
#include "tests/wayland/gnome_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <xkbcommon/xkbcommon.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cmath>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <utility>
#include <vector>
#include <string>
#include <thread>

namespace vt::test {
namespace {

using namespace std::chrono_literals;

constexpr int WIDTH = 1280;
constexpr int HEIGHT = 720;

cv::Mat decode(const std::string& jpeg) {
  return cv::imdecode(cv::Mat(1, static_cast<int>(jpeg.size()), CV_8UC1, const_cast<char*>(jpeg.data())),
                      cv::IMREAD_COLOR);
}

// Pixels that differ clearly between two pictures of one size.
int changed_pixels(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff, gray, mask;
  cv::absdiff(a, b, diff);
  cv::cvtColor(diff, gray, cv::COLOR_BGR2GRAY);
  cv::threshold(gray, mask, 40, 255, cv::THRESH_BINARY);
  return cv::countNonZero(mask);
}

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

// Waits for a picture of the feed that differs from `before` in more than
// `pixels` pixels.
bool feed_changes(MjpegClient& viewer, const cv::Mat& before, int pixels, std::chrono::milliseconds timeout,
                  cv::Mat* seen = nullptr) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    auto part = viewer.next_part(2s);
    if (!part) continue;
    cv::Mat img = decode(*part);
    if (img.empty() || img.size() != before.size()) continue;
    if (changed_pixels(before, img) > pixels) {
      if (seen != nullptr) *seen = img;
      return true;
    }
  }
  return false;
}

cv::Mat first_picture(MjpegClient& viewer, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (auto part = viewer.next_part(2s)) {
      cv::Mat img = decode(*part);
      if (!img.empty()) return img;
    }
  }
  return {};
}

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
  cv::Mat before = first;
  int changes = 0;
  for (int i = 0; i < 3; ++i) {
    cv::Mat next;
    if (!feed_changes(viewer, before, 500, 5s, &next)) break;
    ++changes;
    before = next;
  }
  EXPECT_EQ(changes, 3) << run.server->output();
}

// What weston-eventdemo logged: its pointer motions, button presses and the
// text of its key presses (keysyms read as a client's text field reads them).
struct ClientLog {
  std::vector<std::pair<double, double>> motions;
  std::vector<std::string> buttons;  // "272 pressed"
  std::u32string typed;
};

ClientLog read_client_log(const std::string& out) {
  ClientLog log;
  static const std::regex motion(R"(motion time: \d+, x: ([-0-9.]+), y: ([-0-9.]+))");
  static const std::regex button(R"(button time: \d+, button: (\d+), state: (\w+))");
  static const std::regex key(R"(key key: \d+, unicode: (\d+), state: pressed)");
  std::istringstream lines(out);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, m, motion)) {
      log.motions.emplace_back(std::stod(m[1]), std::stod(m[2]));
    } else if (std::regex_search(line, m, button)) {
      log.buttons.push_back(m[1].str() + " " + m[2].str());
    } else if (std::regex_search(line, m, key)) {
      // The demo names the keysym; modifiers have no text.
      const char32_t c = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(std::stoul(m[1])));
      if (c != 0) log.typed.push_back(c);
    }
  }
  return log;
}

std::string utf8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) {
    char buf[8];
    const int n = xkb_keysym_to_utf8(xkb_utf32_to_keysym(c), buf, sizeof buf);
    out += n > 1 ? std::string(buf, static_cast<std::size_t>(n - 1)) : "?";
  }
  return out;
}

// Sends a key as the page does: down, then up, for each character.
void type_text(WsClient& ws, const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = 1;
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xF0) n = 4; else if (lead >= 0xE0) n = 3; else if (lead >= 0xC0) n = 2;
    const std::string ch = text.substr(i, n);
    const std::string key = ch == " " ? "space" : ch;
    ws.send_text(R"({"type":"KeyDown","data":{"key":")" + key + R"("}})");
    ws.send_text(R"({"type":"KeyUp","data":{"key":")" + key + R"("}})");
    i += n;
  }
}

TEST(GnomeDesktop, PointerAndTypedTextReachAWaylandClient) {
  // The PC's layout is Turkish, as the Turkish letters' users have it.
  WaylandRun run("tr");
  SKIP_WITHOUT_DESKTOP(run);
  // Nearly as large as the monitor, so that its middle is the monitor's.
  auto client = run.session.run(
      {"stdbuf", "-oL", "weston-eventdemo", "--log-key", "--log-button", "--log-motion", "--width=1200", "--height=640"});
  // The window is up once the feed shows it.
  {
    MjpegClient viewer;
    const cv::Mat empty = first_picture(viewer, 10s);
    ASSERT_FALSE(empty.empty()) << run.server->output();
    ASSERT_TRUE(feed_changes(viewer, empty, 10000, 10s)) << "the client's window never showed";
  }
  WsClient ws;
  ws.send_text(R"({"type":"MousePos","data":{"x":0.5,"y":0.5}})");
  ws.send_text(R"({"type":"MouseMove","data":{"dx":7,"dy":3}})");
  ws.send_text(R"({"type":"MouseDown","data":{"button":"left"}})");
  ws.send_text(R"({"type":"MouseUp","data":{"button":"left"}})");
  const std::string text = "aç ğ ı İ ö ş ü Ç";
  type_text(ws, text);
  ws.send_text(R"({"type":"KeyDown","data":{"key":"enter"}})");
  ws.send_text(R"({"type":"KeyUp","data":{"key":"enter"}})");

  const std::u32string want = U"aç ğ ı İ ö ş ü Ç\r";
  ClientLog log;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    log = read_client_log(client->output());
    if (log.typed.size() >= want.size() && log.buttons.size() >= 2) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(log.motions.size(), 2u) << client->output() << run.server->output();
  // The relative move is exactly the one asked for, from where MousePos put it.
  const auto [x0, y0] = log.motions[log.motions.size() - 2];
  const auto [x1, y1] = log.motions.back();
  EXPECT_DOUBLE_EQ(x1 - x0, 7.0);
  EXPECT_DOUBLE_EQ(y1 - y0, 3.0);
  EXPECT_EQ(log.buttons, (std::vector<std::string>{"272 pressed", "272 released"})) << client->output();
  EXPECT_EQ(utf8(log.typed), utf8(want)) << client->output();
  EXPECT_TRUE(ws.open()) << run.server->output();
}

// The "Pointer" messages of the next `timeout` until one satisfies `done`;
// the last one seen, if any.
template <class Done>
std::optional<nlohmann::json> pointer_until(WsClient& ws, Done done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::optional<nlohmann::json> last;
  while (std::chrono::steady_clock::now() < until) {
    const auto text = ws.read(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (!text) break;
    const auto message = nlohmann::json::parse(*text, nullptr, false);
    if (!message.is_object() || message.value("type", "") != "Pointer") continue;
    last = message["data"];
    if (done(*last)) break;
  }
  return last;
}

bool at_pixel(const nlohmann::json& data, int x, int y) {
  return std::abs(data["x"].get<double>() * WIDTH - x) <= 1.0 && std::abs(data["y"].get<double>() * HEIGHT - y) <= 1.0;
}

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
  {
    MjpegClient viewer;
    const cv::Mat empty = first_picture(viewer, 10s);
    ASSERT_FALSE(empty.empty()) << run.server->output();
    ASSERT_TRUE(feed_changes(viewer, empty, 10000, 10s)) << "the client's window never showed\n" << client->output();
  }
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

  run.session.kill_mutter();
  client.reset();
  // The server says why, once, and keeps answering.
  EXPECT_TRUE(run.server->wait_for_output("GNOME remote desktop unavailable: ", 10s)) << run.server->output();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(http_request("GET", "/api/health").status, 200);
  ASSERT_TRUE(run.server->running()) << run.server->output();

  ASSERT_TRUE(run.session.start_mutter()) << run.session.mutter_output();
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
