// What the page hears on the control channel of the real server, on a
// private X server: answers to its heartbeat, where the PC's pointer is and
// how it looks, and the PC's clipboard both ways, checked with another X
// client (xclip) as a program on the PC would paste and copy.

#include "tests/e2e/server_fixture.h"
#include "tests/support/temp_dir.h"

#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <thread>

namespace vt::test {
namespace {

using nlohmann::json;

constexpr int WIDTH = 850;
constexpr int HEIGHT = 600;

// The next message of `type`, skipping others; nothing when none came in time.
std::optional<json> next_of(WsClient& client, const std::string& type, std::chrono::milliseconds timeout = 3s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    const auto text = client.read(left);
    if (!text) return std::nullopt;
    json message = json::parse(*text, nullptr, false);
    if (message.is_object() && message.value("type", "") == type) return message;
  }
}

// Pointer messages until one satisfies `done`; the last one seen, if any.
template <class Done>
std::optional<json> pointer_until(WsClient& client, Done done, std::chrono::milliseconds timeout = 3s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<json> last;
  while (std::chrono::steady_clock::now() < deadline) {
    auto m = next_of(client, "Pointer",
                     std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!m) break;
    last = (*m)["data"];
    if (done(*last)) break;
  }
  return last;
}

// True when the Pointer data names the pixel (x, y) of a w x h monitor.
bool at_pixel(const json& data, int x, int y, int w = WIDTH, int h = HEIGHT) {
  return std::abs(data["x"].get<double>() * w - x) <= 1.0 && std::abs(data["y"].get<double>() * h - y) <= 1.0;
}

// A test's own X connection, for what XDesktop does not do.
class XClient {
 public:
  explicit XClient(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (d_ == nullptr) throw std::runtime_error("cannot open " + display);
  }
  ~XClient() { XCloseDisplay(d_); }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  // Gives the root window a cursor of the X cursor font, named as cursor
  // themes name it (what toolkits do through libXcursor).
  void root_cursor(unsigned shape, const char* name) {
    const Cursor c = XCreateFontCursor(d_, shape);
    XFixesSetCursorName(d_, c, name);
    XDefineCursor(d_, DefaultRootWindow(d_), c);
    XFreeCursor(d_, c);
    XSync(d_, False);
  }
  // Moves the pointer as a program does, without any input device.
  void warp(int x, int y) {
    XWarpPointer(d_, None, DefaultRootWindow(d_), 0, 0, 0, 0, x, y);
    XSync(d_, False);
  }

 private:
  Display* d_;
};

bool have_xclip() { return std::system("command -v xclip >/dev/null 2>&1") == 0; }

class PageChannel : public testing::Test {
 protected:
  void SetUp() override {
    run_ = std::make_unique<ServerRun>(WIDTH, HEIGHT);
    ASSERT_TRUE(run_->ready) << run_->server->output();
  }
  const std::string& display() const { return run_->xvfb.display(); }

  // xclip's output of `args` on the server's display. The output reaches the
  // test through a pipe that may still hold some of it when xclip has ended,
  // so a mark after it tells when all of it is there.
  std::string xclip(const std::vector<std::string>& args) {
    static const std::string END = "<end of xclip>";
    std::string command = "xclip";
    for (const auto& a : args) command += " '" + a + "'";
    ChildOptions o;
    o.args = {"/bin/sh", "-c", command + " && printf '%s' '" + END + "'"};
    o.env["DISPLAY"] = display();
    ChildProcess p(o);
    EXPECT_TRUE(p.wait_for_output(END, 5s)) << p.output();
    std::string out = p.output();
    return out.substr(0, out.rfind(END));
  }

  std::unique_ptr<ServerRun> run_;
};

TEST_F(PageChannel, PingIsAnsweredWithTheSameTime) {
  WsClient client;
  for (const double t : {1734567890123.0, 2.5, 3.0}) {
    client.send_text(json{{"type", "Ping"}, {"data", {{"t", t}}}}.dump());
    const auto pong = next_of(client, "Pong", 1s);
    ASSERT_TRUE(pong) << "no Pong for " << t;
    EXPECT_EQ((*pong)["data"]["t"].get<double>(), t);
  }
  EXPECT_TRUE(client.open());
}

TEST_F(PageChannel, PointerIsToldOnConnectAndAfterEveryKindOfMove) {
  run_->desktop.warp_pointer(100, 50);
  WsClient client;
  const auto first = pointer_until(client, [](const json& d) { return at_pixel(d, 100, 50); });
  ASSERT_TRUE(first) << "no Pointer message after connecting";
  EXPECT_TRUE(at_pixel(*first, 100, 50)) << first->dump();
  EXPECT_EQ((*first)["visible"], true);
  EXPECT_EQ((*first)["shape"], "arrow");

  // Moved by the client itself (XTest, as the server injects).
  client.send_text(R"({"type":"MousePos","data":{"x":0.25,"y":0.75}})");
  auto seen = pointer_until(client, [](const json& d) { return at_pixel(d, 212, 450); });
  ASSERT_TRUE(seen);
  EXPECT_TRUE(at_pixel(*seen, 212, 450)) << seen->dump();

  // Moved by a program on the PC, which no input event tells.
  XClient x(display());
  x.warp(800, 20);
  seen = pointer_until(client, [](const json& d) { return at_pixel(d, 800, 20); });
  ASSERT_TRUE(seen);
  EXPECT_TRUE(at_pixel(*seen, 800, 20)) << seen->dump();

  // A second connection hears the current state at once, from the same watcher.
  WsClient second;
  const auto now = next_of(second, "Pointer", 1s);
  ASSERT_TRUE(now);
  EXPECT_TRUE(at_pixel((*now)["data"], 800, 20)) << now->dump();
}

TEST_F(PageChannel, PointerShapeAndVisibilityFollowTheDesktop) {
  WsClient client;
  ASSERT_TRUE(next_of(client, "Pointer"));
  XClient x(display());
  x.root_cursor(XC_xterm, "xterm");
  auto seen = pointer_until(client, [](const json& d) { return d["shape"] == "text"; });
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["shape"], "text");
  x.root_cursor(XC_hand2, "hand2");
  seen = pointer_until(client, [](const json& d) { return d["shape"] == "hand"; });
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["shape"], "hand");

  // The primary monitor is the left half: the pointer on the right half is
  // off the picture, and fractions are of that monitor.
  run_->desktop.set_primary_monitor(0, 0, 425, 600);
  run_->desktop.warp_pointer(600, 300);
  seen = pointer_until(client, [](const json& d) { return d["visible"] == false; });
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["visible"], false);
  run_->desktop.warp_pointer(200, 300);
  seen = pointer_until(client, [](const json& d) { return d["visible"] == true; });
  ASSERT_TRUE(seen);
  EXPECT_TRUE(at_pixel(*seen, 200, 300, 425, 600)) << seen->dump();
}

TEST_F(PageChannel, FastMovesAreGatheredNotQueued) {
  WsClient client;
  ASSERT_TRUE(next_of(client, "Pointer"));
  // 300 moves as fast as they go, then the count of messages that told them.
  for (int i = 0; i < 300; ++i) client.send_text(R"({"type":"MouseMove","data":{"dx":1,"dy":1}})");
  client.send_text(R"({"type":"MousePos","data":{"x":0.1,"y":0.2}})");
  int messages = 0;
  std::optional<json> last;
  while (auto m = next_of(client, "Pointer", 500ms)) {
    ++messages;
    last = (*m)["data"];
  }
  ASSERT_TRUE(last) << run_->server->output();
  EXPECT_TRUE(at_pixel(*last, 85, 120)) << last->dump();
  EXPECT_LT(messages, 100) << "one message per move";
}

TEST_F(PageChannel, SetClipboardIsWhatOtherProgramsPaste) {
  if (!have_xclip()) GTEST_SKIP() << "xclip is not installed (scripts/install-deps.sh installs it)";
  WsClient client;
  const std::string text = "Merhaba dünya: çğıİöşü ÇĞÖŞÜ €\nikinci satır \"tırnak\"";
  client.send_text(json{{"type", "SetClipboard"}, {"data", {{"text", text}}}}.dump());
  const auto answer = next_of(client, "Clipboard");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["data"], json::parse(R"({"op":"set","ok":true})"));
  EXPECT_EQ(xclip({"-o", "-selection", "clipboard"}), text);
  EXPECT_EQ(xclip({"-o", "-selection", "primary"}), text);
  EXPECT_EQ(xclip({"-o", "-selection", "clipboard", "-t", "TARGETS"}).find("UTF8_STRING") != std::string::npos, true);
  // The log names the size only.
  EXPECT_TRUE(run_->server->wait_for_output(
      "[Clipboard] Set from a client: " + std::to_string(text.size()) + " bytes\n", 2s))
      << run_->server->output();
  EXPECT_EQ(run_->server->output().find("Merhaba"), std::string::npos);
}

TEST_F(PageChannel, GetClipboardReadsWhatAnotherProgramCopied) {
  if (!have_xclip()) GTEST_SKIP() << "xclip is not installed (scripts/install-deps.sh installs it)";
  WsClient client;
  client.send_text(R"({"type":"GetClipboard"})");
  auto answer = next_of(client, "Clipboard");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["data"], json::parse(R"({"op":"get","ok":true,"text":""})")) << "nothing copied yet";

  TempDir dir;
  const std::string text = "Kopyalanan metin: çğıİöşü\tand a tab";
  std::ofstream(dir.path() / "copied") << text;
  ChildOptions o;
  o.args = {"xclip", "-quiet", "-selection", "clipboard", "-i", (dir.path() / "copied").string()};
  o.env["DISPLAY"] = display();
  ChildProcess owner(o);
  ASSERT_TRUE(owner.wait_for_output("Waiting for selection requests", 5s)) << owner.output();
  // xclip says so before the X server has made it the owner; a paste waits for that.
  ASSERT_EQ(xclip({"-o", "-selection", "clipboard"}), text);

  client.send_text(R"({"type":"GetClipboard"})");
  answer = next_of(client, "Clipboard");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["data"], (json{{"op", "get"}, {"ok", true}, {"text", text}}));

  // Back and forth: the page's text replaces the other program's.
  client.send_text(R"({"type":"SetClipboard","data":{"text":"from the phone"}})");
  ASSERT_TRUE(next_of(client, "Clipboard"));
  client.send_text(R"({"type":"GetClipboard"})");
  answer = next_of(client, "Clipboard");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["data"]["text"], "from the phone");
  EXPECT_EQ(owner.wait_exit(3s), 0) << "xclip keeps running after losing the selection";
}

}  // namespace
}  // namespace vt::test
