// The control channel of the real server on a private X server, driven over
// a real WebSocket and observed as a user would: the pointer, the events of
// a focused window, the server's log, the pictures of the video feed.

#include "test_window.h"
#include "tests/e2e/server_fixture.h"

#include <X11/keysym.h>
#include <boost/system/system_error.hpp>

#include <opencv2/imgcodecs.hpp>

#include <regex>
#include <thread>

namespace vt::test {
namespace {

using Kind = InputEvent::Kind;

// The server on an 850 x 600 screen with a focused test window over it.
class ControlE2E : public testing::Test {
 protected:
  void SetUp() override {
    run_ = std::make_unique<ServerRun>(850, 600);
    ASSERT_TRUE(run_->ready) << run_->server->output();
    window_ = std::make_unique<TestWindow>(run_->xvfb.display());
    // Xlib loads its keyboard map at the first lookup; an application has
    // done that long before a remote client types, so the window does it too.
    WsClient warm_up;
    events_of(warm_up, {});
  }

  ChildProcess& server() { return *run_->server; }
  TestWindow& window() { return *window_; }

  std::pair<int, int> pointer_once_settled(std::pair<int, int> expected) {
    auto seen = run_->desktop.pointer();
    for (int i = 0; i < 400 && seen != expected; ++i) {
      std::this_thread::sleep_for(5ms);
      seen = run_->desktop.pointer();
    }
    return seen;
  }

  // Sends the messages, then F12 down and up on the same connection; gives
  // the window's events up to the F12 release, without F12 and Shift.
  std::vector<InputEvent> events_of(WsClient& client, const std::vector<std::string>& messages) {
    for (const auto& m : messages) client.send_text(m);
    client.send_text(R"({"type":"KeyDown","data":{"key":"f12"}})");
    client.send_text(R"({"type":"KeyUp","data":{"key":"f12"}})");
    std::vector<InputEvent> events;
    while (auto e = window().next(3s)) {
      if (e->keysym == XK_F12) {
        if (e->kind == Kind::key_release) break;
        continue;
      }
      if (e->keysym == XK_Shift_L || e->keysym == XK_Shift_R) continue;
      events.push_back(*e);
    }
    return events;
  }

  std::unique_ptr<ServerRun> run_;
  std::unique_ptr<TestWindow> window_;
};

struct PointerCase {
  std::string name;
  std::vector<std::string> messages;
  std::pair<int, int> expected;
};

class Pointer : public ControlE2E, public testing::WithParamInterface<PointerCase> {};

TEST_P(Pointer, EndsWhereTheMessagesPutIt) {
  WsClient client;
  for (const auto& m : GetParam().messages) client.send_text(m);
  EXPECT_EQ(pointer_once_settled(GetParam().expected), GetParam().expected);
}

const std::string CENTRE = R"({"type":"MousePos","data":{"x":0.5,"y":0.5}})";

INSTANTIATE_TEST_SUITE_P(
    Table, Pointer,
    testing::Values(PointerCase{"Centre", {CENTRE}, {425, 300}},
                    PointerCase{"Fractions", {R"({"type":"MousePos","data":{"x":0.01,"y":0.1}})"}, {8, 60}},
                    PointerCase{"TopLeftByDefault", {CENTRE, R"({"type":"MousePos"})"}, {0, 0}},
                    // One past the last pixel: the X server keeps the pointer on the screen.
                    PointerCase{"FarCorner", {R"({"type":"MousePos","data":{"x":1.0,"y":1.0}})"}, {849, 599}},
                    PointerCase{"FractionsOfAPixelDropped",
                                {CENTRE, R"({"type":"MouseMove","data":{"dx":0.6,"dy":-1.7}})"},
                                {425, 299}},
                    PointerCase{"RunOfSubPixelMovesMovesNothing",
                                {CENTRE, R"({"type":"MouseMove","data":{"dx":0.6}})",
                                 R"({"type":"MouseMove","data":{"dx":0.6}})",
                                 R"({"type":"MouseMove","data":{"dx":0.6}})"},
                                {425, 300}},
                    PointerCase{"StringDistance", {CENTRE, R"({"type":"MouseMove","data":{"dx":"5","dy":-20}})"},
                                {430, 280}}),
    [](const testing::TestParamInfo<PointerCase>& row) { return row.param.name; });

struct EventCase {
  std::string name;
  std::vector<std::string> messages;
  std::vector<InputEvent> expected;
};

InputEvent button(Kind kind, unsigned number) {
  InputEvent e;
  e.kind = kind;
  e.button = number;
  return e;
}

InputEvent key(Kind kind, unsigned long keysym, std::string text = "") {
  InputEvent e;
  e.kind = kind;
  e.keysym = keysym;
  e.text = std::move(text);
  return e;
}

std::vector<std::string> key_stroke(const std::string& name) {
  return {R"({"type":"KeyDown","data":{"key":")" + name + R"("}})", R"({"type":"KeyUp","data":{"key":")" + name + R"("}})"};
}

// Only the text matters for characters; the keysym is whatever the map gives.
std::vector<InputEvent> typed(const std::string& text) {
  return {key(Kind::key_press, 0, text), key(Kind::key_release, 0)};
}

class WindowEvents : public ControlE2E, public testing::WithParamInterface<EventCase> {};

TEST_P(WindowEvents, ArriveInTheFocusedWindow) {
  WsClient client;
  client.send_text(CENTRE);
  auto events = events_of(client, GetParam().messages);
  const auto& expected = GetParam().expected;
  const bool characters = !expected.empty() && expected[0].kind == Kind::key_press && expected[0].keysym == 0;
  if (characters) {
    for (auto& e : events) e.keysym = 0;
    for (auto& e : events) {
      if (e.kind == Kind::key_release) e.text.clear();
    }
  }
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, expected[i].kind) << i;
    EXPECT_EQ(events[i].button, expected[i].button) << i;
    EXPECT_EQ(events[i].keysym, expected[i].keysym) << i;
    if (expected[i].kind == Kind::key_press && characters) {
      EXPECT_EQ(events[i].text, expected[i].text) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mouse, WindowEvents,
    testing::Values(
        EventCase{"LeftDownUp",
                  {R"({"type":"MouseDown","data":{"button":"left"}})", R"({"type":"MouseUp","data":{"button":"left"}})"},
                  {button(Kind::button_press, 1), button(Kind::button_release, 1)}},
        EventCase{"MiddleDownUp",
                  {R"({"type":"MouseDown","data":{"button":"middle"}})",
                   R"({"type":"MouseUp","data":{"button":"middle"}})"},
                  {button(Kind::button_press, 2), button(Kind::button_release, 2)}},
        EventCase{"CapitalLeftPressesNothing",
                  {R"({"type":"MouseDown","data":{"button":"Left"}})", R"({"type":"MouseUp","data":{"button":"Left"}})"},
                  {}},
        EventCase{"RightClick", {R"({"type":"MouseClick","data":{"button":"right"}})"},
                  {button(Kind::button_press, 3), button(Kind::button_release, 3)}},
        EventCase{"LeftClick", {R"({"type":"MouseClick","data":{"button":"left"}})"},
                  {button(Kind::button_press, 1), button(Kind::button_release, 1)}},
        EventCase{"MiddleClickDoesNothing", {R"({"type":"MouseClick","data":{"button":"middle"}})"}, {}},
        EventCase{"WheelUp", {R"({"type":"MouseClick","data":{"button":"scroll_up"}})"},
                  {button(Kind::button_press, 4), button(Kind::button_release, 4)}},
        EventCase{"WheelDown", {R"({"type":"MouseClick","data":{"button":"scroll_down"}})"},
                  {button(Kind::button_press, 5), button(Kind::button_release, 5)}},
        // Mouse and keys reach the X server by different ways; the window
        // must still see them in the order they were sent.
        EventCase{"ButtonsAndKeysInTheOrderSent",
                  {R"({"type":"MouseClick","data":{"button":"right"}})", R"({"type":"KeyDown","data":{"key":"f5"}})",
                   R"({"type":"MouseDown","data":{"button":"left"}})", R"({"type":"KeyUp","data":{"key":"f5"}})",
                   R"({"type":"MouseUp","data":{"button":"left"}})", R"({"type":"KeyDown","data":{"key":"esc"}})",
                   R"({"type":"KeyUp","data":{"key":"esc"}})", R"({"type":"MouseClick","data":{"button":"left"}})"},
                  {button(Kind::button_press, 3), button(Kind::button_release, 3), key(Kind::key_press, XK_F5),
                   button(Kind::button_press, 1), key(Kind::key_release, XK_F5), button(Kind::button_release, 1),
                   key(Kind::key_press, XK_Escape), key(Kind::key_release, XK_Escape), button(Kind::button_press, 1),
                   button(Kind::button_release, 1)}}),
    [](const testing::TestParamInfo<EventCase>& row) { return row.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Keys, WindowEvents,
    testing::Values(EventCase{"EnterInCapitals", key_stroke("ENTER"),
                              {key(Kind::key_press, XK_Return), key(Kind::key_release, XK_Return)}},
                    EventCase{"F5", key_stroke("f5"), {key(Kind::key_press, XK_F5), key(Kind::key_release, XK_F5)}},
                    EventCase{"Esc", key_stroke("esc"),
                              {key(Kind::key_press, XK_Escape), key(Kind::key_release, XK_Escape)}},
                    EventCase{"EscapeIsNoName", key_stroke("escape"), {}},
                    EventCase{"TwoLettersAreNoKey", key_stroke("ab"), {}},
                    EventCase{"UpperCaseA", key_stroke("A"), typed("A")},
                    EventCase{"LowerCaseA", key_stroke("a"), typed("a")},
                    EventCase{"OWithDiaeresis", key_stroke("\u00f6"), typed("\u00f6")},
                    EventCase{"SWithCedilla", key_stroke("\u015f"), typed("\u015f")},
                    EventCase{"CapitalIWithDot", key_stroke("\u0130"), typed("\u0130")},
                    EventCase{"DotlessI", key_stroke("\u0131"), typed("\u0131")}),
    [](const testing::TestParamInfo<EventCase>& row) { return row.param.name; });

TEST_F(ControlE2E, LogLinesOnStandardOutput) {
  WsClient client;
  ASSERT_TRUE(server().wait_for_output("OCR Loop Started\n", 5s)) << server().output();
  client.send_text(R"({"type":"MouseDown","data":{"button":"left"}})");
  client.send_text(R"({"type":"MouseUp","data":{"button":"left"}})");
  client.send_text(R"({"type":"MouseDown"})");
  client.send_text(R"({"type":"UpdateConfig","data":{"scale":1,"quality":"80"}})");
  client.send_text(R"({"type":"UpdateOCR","data":{"enabled":true,"rect":{"x":0.25,"y":0.5,"w":0.5,"h":0.25}}})");
  ASSERT_TRUE(server().wait_for_output("[OCR Config Updated]", 5s)) << server().output();
  const std::string out = server().output();
  EXPECT_TRUE(std::regex_search(out, std::regex(R"((^|\n)\[\d\d:\d\d:\d\d\] MouseDown: left\n)"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n\[\d\d:\d\d:\d\d\] MouseUp: left\n)"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n\[\d\d:\d\d:\d\d\] MouseDown: None\n)"))) << out;
  EXPECT_NE(out.find("\nConfig Updated: Scale=1.0, Quality=80\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n[OCR Config Updated] Enabled=True, Rect=(0.25, 0.5, 0.5, 0.25)\n"), std::string::npos) << out;
}

TEST_F(ControlE2E, ButtonLeftDownByAClientThatLeftStaysDown) {
  {
    WsClient client;
    client.send_text(CENTRE);
    client.send_text(R"({"type":"MouseDown","data":{"button":"left"}})");
    auto press = window().next(3s);
    ASSERT_TRUE(press);
    EXPECT_EQ(press->kind, Kind::button_press);
  }
  EXPECT_FALSE(window().next(500ms).has_value()) << "something was released on disconnect";
  WsClient other;
  other.send_text(R"({"type":"MouseUp","data":{"button":"left"}})");
  auto release = window().next(3s);
  ASSERT_TRUE(release);
  EXPECT_EQ(release->kind, Kind::button_release);
  EXPECT_EQ(release->button, 1u);
}

// The first luminance quantiser of a JPEG: libjpeg scales 16 by the quality.
int first_quantiser(const std::string& jpeg) {
  for (std::size_t i = 0; i + 5 < jpeg.size(); ++i) {
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF && static_cast<unsigned char>(jpeg[i + 1]) == 0xDB) {
      return static_cast<unsigned char>(jpeg[i + 5]);
    }
  }
  return -1;
}

int quantiser_for_quality(int quality) {
  const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  return std::clamp((16 * scale + 50) / 100, 1, 255);
}

struct Picture {
  int width = 0, height = 0, quantiser = -1;
  bool operator==(const Picture&) const = default;
};

Picture next_picture(MjpegClient& viewer) {
  auto part = viewer.next_part(5s);
  if (!part) return {};
  const cv::Mat img = cv::imdecode(cv::Mat(1, static_cast<int>(part->size()), CV_8UC1, part->data()), cv::IMREAD_COLOR);
  return {img.cols, img.rows, first_quantiser(*part)};
}

TEST_F(ControlE2E, UpdateConfigChangesTheNextPicturesOfEveryViewer) {
  MjpegClient first;
  MjpegClient second;
  WsClient client;
  const Picture before{680, 480, quantiser_for_quality(60)};
  EXPECT_EQ(next_picture(first), before);
  EXPECT_EQ(next_picture(second), before);

  client.send_text(R"({"type":"UpdateConfig","data":{"scale":0.5,"quality":10}})");
  ASSERT_TRUE(server().wait_for_output("Config Updated: Scale=0.5, Quality=10", 5s));
  const Picture after{425, 300, quantiser_for_quality(10)};
  for (MjpegClient* viewer : {&first, &second}) {
    // A picture already on its way may still have the old settings.
    Picture seen;
    for (int i = 0; i < 3 && !(seen == after); ++i) {
      run_->desktop.warp_pointer(100 + i, 100);
      seen = next_picture(*viewer);
    }
    EXPECT_EQ(seen, after);
    run_->desktop.warp_pointer(200, 200);
    EXPECT_EQ(next_picture(*viewer), after);
  }
}

struct BadFrame {
  std::string name;
  std::string payload;
  bool binary;
  int close_code;
};

class MalformedFrame : public ControlE2E, public testing::WithParamInterface<BadFrame> {};

TEST_P(MalformedFrame, ClosesItsOwnConnectionOnly) {
  WsClient bystander;
  WsClient sender;
  // A frame over the size limit is refused from its header: the server may close while the rest of it is
  // still on its way, and then the sender's own write fails. Closed is what this connection must be.
  bool write_refused = false;
  try {
    if (GetParam().binary) {
      sender.send_binary(GetParam().payload);
    } else {
      sender.send_text(GetParam().payload);
    }
  } catch (const boost::system::system_error&) {
    write_refused = GetParam().close_code == 1009;
    if (!write_refused) throw;
  }
  if (!write_refused) {
    ASSERT_TRUE(sender.wait_closed(5s)) << GetParam().name;
    EXPECT_EQ(sender.close_code(), GetParam().close_code);
  }

  bystander.send_text(R"({"type":"MousePos","data":{"x":0.2,"y":0.2}})");
  EXPECT_EQ(pointer_once_settled({170, 120}), std::make_pair(170, 120));
  WsClient newcomer;
  newcomer.send_text(R"({"type":"MousePos","data":{"x":0.4,"y":0.4}})");
  EXPECT_EQ(pointer_once_settled({340, 240}), std::make_pair(340, 240));
  EXPECT_TRUE(server().running());
}

INSTANTIATE_TEST_SUITE_P(
    Table, MalformedFrame,
    testing::Values(BadFrame{"NotJson", "{type: MouseMove}", false, 1007},
                    BadFrame{"Array", R"([{"type":"MouseMove"}])", false, 1007},
                    BadFrame{"DataNotObject", R"({"type":"MouseMove","data":"left"})", false, 1007},
                    BadFrame{"DyNotANumber", R"({"type":"MouseMove","data":{"dy":"up"}})", false, 1007},
                    BadFrame{"KeyNotString", R"({"type":"KeyDown","data":{"key":5}})", false, 1007},
                    BadFrame{"RectMissingH", R"({"type":"UpdateOCR","data":{"rect":{"x":0,"y":0,"w":1}}})", false,
                             1007},
                    BadFrame{"PositionNotFinite", R"({"type":"MousePos","data":{"y":"inf"}})", false, 1007},
                    BadFrame{"Binary", "\x01\x02", true, 1003},
                    BadFrame{"OverSizeLimit", R"({"type":"MouseMove","pad":")" + std::string(70000, 'x') + "\"}",
                             false, 1009}),
    [](const testing::TestParamInfo<BadFrame>& row) { return row.param.name; });

TEST_F(ControlE2E, PartialApplyKeepsScaleWhenQualityFails) {
  WsClient client;
  client.send_text(R"({"type":"UpdateConfig","data":{"scale":0.5,"quality":"80.5"}})");
  ASSERT_TRUE(client.wait_closed(5s));
  WsClient next;
  next.send_text(R"({"type":"UpdateConfig"})");
  ASSERT_TRUE(server().wait_for_output("Config Updated:", 5s));
  EXPECT_NE(server().output().find("Config Updated: Scale=0.5, Quality=60\n"), std::string::npos) << server().output();
}

TEST_F(ControlE2E, CrossOriginUpgradeIsRefused) {
  const Headers upgrade{{"Connection", "Upgrade"},
                        {"Upgrade", "websocket"},
                        {"Sec-WebSocket-Version", "13"},
                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                        {"Origin", "http://elsewhere.example"}};
  const auto accepted = [&] {
    const std::string out = server().output();
    std::size_t count = 0;
    for (auto at = out.find("OCR Loop Started"); at != std::string::npos; at = out.find("OCR Loop Started", at + 1)) {
      ++count;
    }
    return count;
  };
  // The server is shared by the suite: a line of an earlier test's
  // connection may still be on its way through the output pipe.
  std::size_t before = accepted();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = accepted();
    if (now == before) break;
    before = now;
  }
  EXPECT_EQ(http_request("GET", "/ws", upgrade).status, 403);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(accepted(), before) << "a connection was accepted";
}

}  // namespace
}  // namespace vt::test
