#include "server/control/input_messages.h"

#include "recording_input.h"
#include "tests/support/case_name.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

namespace vt::server {
namespace {

using nlohmann::json;
using test::Calls;
using test::RecordingServer;

constexpr const char* STAMP = R"(\[\d\d:\d\d:\d\d\])";

struct DispatchCase {
  std::string message;
  Calls calls;
  std::string log_pattern;  // a regex the whole log must match; "" for no log
};

class Dispatch : public testing::TestWithParam<DispatchCase> {};

TEST_P(Dispatch, InjectsAndLogs) {
  const auto& c = GetParam();
  RecordingServer server;
  std::ostringstream log;
  process_input(server.targets(), json::parse(c.message), log);
  EXPECT_EQ(server.calls, c.calls) << c.message;
  EXPECT_TRUE(std::regex_match(log.str(), std::regex(c.log_pattern))) << c.message << "\nlog: " << log.str();
}

std::string stamped(const std::string& rest) { return std::string(STAMP) + " " + rest + "\n"; }

INSTANTIATE_TEST_SUITE_P(
    Mouse, Dispatch,
    testing::Values(
        DispatchCase{R"({"type":"MouseMove"})", {"move_by 0 0"}, ""},
        DispatchCase{R"({"type":"MouseMove","data":{}})", {"move_by 0 0"}, ""},
        DispatchCase{R"({"type":"MouseMove","data":{"dx":0.6,"dy":-1.7}})", {"move_by 0 -1"}, ""},
        DispatchCase{R"({"type":"MouseMove","data":{"dx":"5"}})", {"move_by 5 0"}, ""},
        DispatchCase{R"({"type":"MouseMove","data":{"dx":true,"dy":-30}})", {"move_by 1 -30"}, ""},
        DispatchCase{R"({"type":"MousePos"})", {"set_position 0 0"}, ""},
        DispatchCase{R"({"type":"MousePos","data":{"x":0.5,"y":0.5}})", {"set_position 425 300"}, ""},
        DispatchCase{R"({"type":"MousePos","data":{"x":1.0,"y":1.0}})", {"set_position 850 600"}, ""},
        DispatchCase{R"({"type":"MousePos","data":{"x":-0.1,"y":0}})", {"set_position -85 0"}, ""},
        DispatchCase{R"({"type":"MousePos","data":{"x":0.01,"y":-0.01}})", {"set_position 8 -6"}, ""},
        DispatchCase{R"({"type":"MousePos","data":{"x":"0.5","y":true}})", {"set_position 425 600"}, ""},
        DispatchCase{R"({"type":"MouseDown","data":{"button":"left"}})", {"press left"}, stamped("MouseDown: left")},
        DispatchCase{R"({"type":"MouseDown","data":{"button":"middle"}})", {"press middle"},
                     stamped("MouseDown: middle")},
        DispatchCase{R"({"type":"MouseDown","data":{"button":"Left"}})", {}, stamped("MouseDown: Left")},
        DispatchCase{R"({"type":"MouseDown"})", {}, stamped("MouseDown: None")},
        DispatchCase{R"({"type":"MouseDown","data":{"button":7}})", {}, stamped("MouseDown: 7")},
        DispatchCase{R"({"type":"MouseUp","data":{"button":"right"}})", {"release right"},
                     stamped("MouseUp: right")},
        DispatchCase{R"({"type":"MouseUp","data":{"button":"scroll_up"}})", {}, stamped("MouseUp: scroll_up")},
        DispatchCase{R"({"type":"MouseClick","data":{"button":"left"}})", {"click left"}, ""},
        DispatchCase{R"({"type":"MouseClick","data":{"button":"right"}})", {"click right"}, ""},
        DispatchCase{R"({"type":"MouseClick","data":{"button":"scroll_up"}})", {"scroll 0 1"}, ""},
        DispatchCase{R"({"type":"MouseClick","data":{"button":"scroll_down"}})", {"scroll 0 -1"}, ""},
        DispatchCase{R"({"type":"MouseClick","data":{"button":"scroll_left"}})", {"scroll -1 0"}, ""},
        DispatchCase{R"({"type":"MouseClick","data":{"button":"scroll_right"}})", {"scroll 1 0"}, ""},
        DispatchCase{R"({"type":"MouseClick","data":{"button":"middle"}})", {}, ""},
        DispatchCase{R"({"type":"MouseClick","data":{"button":"Right"}})", {}, ""},
        DispatchCase{R"({"type":"MouseClick"})", {}, ""}),
    test::case_names([](const DispatchCase& c) { return test::without_envelope(c.message); }));

INSTANTIATE_TEST_SUITE_P(
    Keys, Dispatch,
    testing::Values(DispatchCase{R"({"type":"KeyDown","data":{"key":"ENTER"}})", {"key_press enter"}, ""},
                    DispatchCase{R"({"type":"KeyDown","data":{"key":"F5"}})", {"key_press f5"}, ""},
                    DispatchCase{R"({"type":"KeyDown","data":{"key":"esc"}})", {"key_press esc"}, ""},
                    DispatchCase{R"({"type":"KeyUp","data":{"key":"Shift"}})", {"key_release shift"}, ""},
                    DispatchCase{R"({"type":"KeyDown","data":{"key":"A"}})", {"key_press U+0041"}, ""},
                    DispatchCase{R"({"type":"KeyUp","data":{"key":"a"}})", {"key_release U+0061"}, ""},
                    DispatchCase{R"({"type":"KeyDown","data":{"key":"\u015f"}})", {"key_press U+015F"}, ""},
                    DispatchCase{R"({"type":"KeyDown","data":{"key":" "}})", {"key_press U+0020"}, ""},
                    DispatchCase{R"({"type":"KeyDown","data":{"key":"escape"}})", {}, ""},
                    DispatchCase{R"({"type":"KeyDown","data":{"key":"ab"}})", {}, ""},
                    DispatchCase{R"({"type":"KeyDown","data":{"key":""}})", {}, ""},
                    DispatchCase{R"({"type":"KeyDown","data":{"key":0}})", {}, ""},
                    DispatchCase{R"({"type":"KeyDown","data":{"key":null}})", {}, ""},
                    DispatchCase{R"({"type":"KeyUp","data":{"key":false}})", {}, ""},
                    DispatchCase{R"({"type":"KeyUp","data":{"key":[]}})", {}, ""},
                    DispatchCase{R"({"type":"KeyDown"})", {}, ""}),
    test::case_names([](const DispatchCase& c) { return test::without_envelope(c.message); }));

INSTANTIATE_TEST_SUITE_P(
    Ignored, Dispatch,
    testing::Values(DispatchCase{R"({"type":"mousemove","data":{"dx":1}})", {}, ""},
                    DispatchCase{R"({"data":{"dx":1}})", {}, ""}, DispatchCase{R"({})", {}, ""},
                    DispatchCase{R"({"type":null})", {}, ""}, DispatchCase{R"({"type":5,"data":[]})", {}, ""},
                    DispatchCase{R"({"type":["MouseMove"]})", {}, ""},
                    DispatchCase{R"({"type":"OCRResult","data":"x"})", {}, ""},
                    // Without a pad the message is not read, malformed or not.
                    DispatchCase{R"({"type":"GamepadState","data":{"lx":null}})", {}, ""},
                    DispatchCase{R"({"type":"GamepadState","data":[1]})", {}, ""},
                    DispatchCase{R"({"type":"MouseMove","data":{"dx":2,"other":[]},"extra":1})", {"move_by 2 0"},
                                 ""}),
    test::case_names([](const DispatchCase& c) { return test::without_envelope(c.message); }));

struct ConfigCase {
  std::string message;
  double scale;
  int quality;
  std::string log;
};

class UpdateConfig : public testing::TestWithParam<ConfigCase> {};

TEST_P(UpdateConfig, SetsStreamSettingsAndLogsBoth) {
  const auto& c = GetParam();
  RecordingServer server;
  std::ostringstream log;
  process_input(server.targets(), json::parse(c.message), log);
  EXPECT_EQ(server.feed.SCALE_FACTOR.load(), c.scale);
  EXPECT_EQ(server.feed.JPEG_QUALITY.load(), c.quality);
  EXPECT_EQ(log.str(), c.log);
  EXPECT_TRUE(server.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateConfig,
    testing::Values(
        ConfigCase{R"({"type":"UpdateConfig","data":{}})", 0.8, 60, "Config Updated: Scale=0.8, Quality=60\n"},
        ConfigCase{R"({"type":"UpdateConfig"})", 0.8, 60, "Config Updated: Scale=0.8, Quality=60\n"},
        ConfigCase{R"({"type":"UpdateConfig","data":{"scale":1}})", 1.0, 60, "Config Updated: Scale=1.0, Quality=60\n"},
        ConfigCase{R"({"type":"UpdateConfig","data":{"quality":75.9}})", 0.8, 75,
                   "Config Updated: Scale=0.8, Quality=75\n"},
        ConfigCase{R"({"type":"UpdateConfig","data":{"quality":"80"}})", 0.8, 80,
                   "Config Updated: Scale=0.8, Quality=80\n"},
        ConfigCase{R"({"type":"UpdateConfig","data":{"scale":"0.5","quality":true}})", 0.5, 1,
                   "Config Updated: Scale=0.5, Quality=1\n"},
        ConfigCase{R"({"type":"UpdateConfig","data":{"scale":0.1,"quality":-5}})", 0.1, -5,
                   "Config Updated: Scale=0.1, Quality=-5\n"},
        ConfigCase{R"({"type":"UpdateConfig","data":{"scale":"inf","quality":250}})",
                   std::numeric_limits<double>::infinity(), 250, "Config Updated: Scale=inf, Quality=250\n"},
        ConfigCase{R"({"type":"UpdateConfig","data":{"scale":2e-5}})", 2e-5, 60,
                   "Config Updated: Scale=2e-05, Quality=60\n"}),
    test::case_names([](const ConfigCase& c) { return test::without_envelope(c.message); }));

struct OcrCase {
  std::string message;
  bool enabled;
  std::string log;
};

class UpdateOcr : public testing::TestWithParam<OcrCase> {};

TEST_P(UpdateOcr, SetsOcrSettingsAndLogs) {
  const auto& c = GetParam();
  RecordingServer server;
  std::ostringstream log;
  process_input(server.targets(), json::parse(c.message), log);
  EXPECT_EQ(server.ocr.OCR_ENABLED, c.enabled);
  EXPECT_EQ(log.str(), c.log);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateOcr,
    testing::Values(
        OcrCase{R"({"type":"UpdateOCR","data":{}})", false, "[OCR Config Updated] Enabled=False, Rect=None\n"},
        OcrCase{R"({"type":"UpdateOCR"})", false, "[OCR Config Updated] Enabled=False, Rect=None\n"},
        OcrCase{R"({"type":"UpdateOCR","data":{"enabled":true}})", true,
                "[OCR Config Updated] Enabled=True, Rect=None\n"},
        OcrCase{R"({"type":"UpdateOCR","data":{"enabled":"0"}})", true,
                "[OCR Config Updated] Enabled=True, Rect=None\n"},
        OcrCase{R"({"type":"UpdateOCR","data":{"enabled":null}})", false,
                "[OCR Config Updated] Enabled=False, Rect=None\n"},
        OcrCase{R"({"type":"UpdateOCR","data":{"enabled":1,"rect":{"x":0.25,"y":0.5,"w":0.5,"h":0.25}}})", true,
                "[OCR Config Updated] Enabled=True, Rect=(0.25, 0.5, 0.5, 0.25)\n"},
        OcrCase{R"({"type":"UpdateOCR","data":{"rect":{"h":0.5,"w":1.0,"y":1,"x":0,"z":"ignored"}}})", false,
                "[OCR Config Updated] Enabled=False, Rect=(0, 1, 1.0, 0.5)\n"},
        OcrCase{R"({"type":"UpdateOCR","data":{"rect":{"x":-0.2,"y":1.5,"w":2,"h":0.1e1}}})", false,
                "[OCR Config Updated] Enabled=False, Rect=(-0.2, 1.5, 2, 1.0)\n"}),
    test::case_names([](const OcrCase& c) { return test::without_envelope(c.message); }));

TEST(UpdateOcrRect, StoredExactlyAsReceivedAndKeptByLaterMessages) {
  RecordingServer server;
  std::ostringstream log;
  // 2^53 + 1 has no double of its own: the region gets the nearest, the log the integer.
  process_input(server.targets(),
                json::parse(R"({"type":"UpdateOCR","data":{"rect":{"x":0,"y":0.1,"w":9007199254740993,"h":0.3}}})"),
                log);
  ASSERT_TRUE(server.ocr.OCR_RECT.has_value());
  const server::OcrRect& rect = *server.ocr.OCR_RECT;
  EXPECT_EQ(rect[0].value, 0.0);
  EXPECT_EQ(rect[1].value, 0.1);
  EXPECT_EQ(rect[2].value, 9007199254740992.0);
  EXPECT_EQ(rect[3].value, 0.3);
  process_input(server.targets(), json::parse(R"({"type":"UpdateOCR","data":{"enabled":true}})"), log);
  EXPECT_EQ(log.str(),
            "[OCR Config Updated] Enabled=False, Rect=(0, 0.1, 9007199254740993, 0.3)\n"
            "[OCR Config Updated] Enabled=True, Rect=(0, 0.1, 9007199254740993, 0.3)\n");
}

struct MalformedCase {
  std::string message;
  bool with_pad;
  Calls calls;  // what reached the fakes before the failure
};

class Malformed : public testing::TestWithParam<MalformedCase> {};

TEST_P(Malformed, ThrowsAndInjectsNothingMore) {
  const auto& c = GetParam();
  RecordingServer server(c.with_pad);
  std::ostringstream log;
  EXPECT_THROW(process_input(server.targets(), json::parse(c.message), log), MalformedMessage) << c.message;
  EXPECT_EQ(server.calls, c.calls) << c.message;
  EXPECT_EQ(log.str(), "") << c.message;
}

INSTANTIATE_TEST_SUITE_P(
    Envelope, Malformed,
    testing::Values(MalformedCase{R"([{"type":"MouseMove"}])", false, {}}, MalformedCase{R"("MouseMove")", false, {}},
                    MalformedCase{R"(5)", false, {}}, MalformedCase{R"(null)", false, {}},
                    MalformedCase{R"({"type":"MouseMove","data":[]})", false, {}},
                    MalformedCase{R"({"type":"MouseMove","data":"dx"})", false, {}},
                    MalformedCase{R"({"type":"MouseMove","data":null})", false, {}},
                    MalformedCase{R"({"type":"MousePos","data":[0.5,0.5]})", false, {}},
                    MalformedCase{R"({"type":"MouseDown","data":[]})", false, {}},
                    MalformedCase{R"({"type":"MouseUp","data":"left"})", false, {}},
                    MalformedCase{R"({"type":"MouseClick","data":1})", false, {}},
                    MalformedCase{R"({"type":"KeyDown","data":[]})", false, {}},
                    MalformedCase{R"({"type":"KeyUp","data":"a"})", false, {}},
                    MalformedCase{R"({"type":"UpdateConfig","data":[]})", false, {}},
                    MalformedCase{R"({"type":"UpdateConfig","data":"x"})", false, {}},
                    MalformedCase{R"({"type":"UpdateOCR","data":[]})", false, {}},
                    MalformedCase{R"({"type":"GamepadState","data":[]})", true, {}}),
    test::case_names([](const MalformedCase& c) {
      return test::without_envelope(c.message) + (c.with_pad ? " with pad" : "");
    }));

INSTANTIATE_TEST_SUITE_P(
    Fields, Malformed,
    testing::Values(MalformedCase{R"({"type":"MouseMove","data":{"dx":null}})", false, {}},
                    MalformedCase{R"({"type":"MouseMove","data":{"dx":"0.5"}})", false, {}},
                    MalformedCase{R"({"type":"MouseMove","data":{"dx":[1]}})", false, {}},
                    MalformedCase{R"({"type":"MouseMove","data":{"dx":1,"dy":{}}})", false, {}},
                    MalformedCase{R"({"type":"MouseMove","data":{"dx":7.7e43}})", false, {}},
                    MalformedCase{R"({"type":"MouseMove","data":{"dy":2147483648}})", false, {}},
                    MalformedCase{R"({"type":"MousePos","data":{"x":null}})", false, {}},
                    MalformedCase{R"({"type":"MousePos","data":{"y":"half"}})", false, {}},
                    MalformedCase{R"({"type":"MousePos","data":{"x":1e308}})", false, {}},
                    MalformedCase{R"({"type":"MousePos","data":{"x":"inf"}})", false, {}},
                    MalformedCase{R"({"type":"MousePos","data":{"y":"nan"}})", false, {}},
                    MalformedCase{R"({"type":"MousePos","data":{"x":1e10}})", false, {}},
                    MalformedCase{R"({"type":"KeyDown","data":{"key":5}})", false, {}},
                    MalformedCase{R"({"type":"KeyDown","data":{"key":true}})", false, {}},
                    MalformedCase{R"({"type":"KeyUp","data":{"key":["a"]}})", false, {}},
                    MalformedCase{R"({"type":"KeyUp","data":{"key":{"k":1}}})", false, {}},
                    MalformedCase{R"({"type":"UpdateConfig","data":{"scale":null}})", false, {}},
                    MalformedCase{R"({"type":"UpdateConfig","data":{"quality":"80.5"}})", false, {}},
                    MalformedCase{R"({"type":"UpdateConfig","data":{"quality":[]}})", false, {}},
                    MalformedCase{R"({"type":"UpdateOCR","data":{"rect":null}})", false, {}},
                    MalformedCase{R"({"type":"UpdateOCR","data":{"rect":[0,0,1,1]}})", false, {}},
                    MalformedCase{R"({"type":"UpdateOCR","data":{"rect":{"x":0,"y":0,"w":1}}})", false, {}},
                    MalformedCase{R"({"type":"UpdateOCR","data":{"rect":{"x":"0","y":0,"w":1,"h":1}}})", false, {}},
                    MalformedCase{R"({"type":"GamepadState","data":{"lx":null}})", true, {}},
                    MalformedCase{R"({"type":"GamepadState","data":{"ry":"up"}})", true, {}},
                    MalformedCase{R"({"type":"GamepadState","data":{"trigger_r":{}}})",
                                  true,
                                  {"left_stick 0.0 -0.0", "right_stick 0.0 -0.0", "left_trigger 0.0"}}),
    test::case_names([](const MalformedCase& c) {
      return test::without_envelope(c.message) + (c.with_pad ? " with pad" : "");
    }));

TEST(PartialApply, ScaleStaysWhenQualityFails) {
  RecordingServer server;
  std::ostringstream log;
  EXPECT_THROW(process_input(server.targets(),
                             json::parse(R"({"type":"UpdateConfig","data":{"scale":0.5,"quality":"80.5"}})"), log),
               MalformedMessage);
  EXPECT_EQ(server.feed.SCALE_FACTOR.load(), 0.5);
  EXPECT_EQ(server.feed.JPEG_QUALITY.load(), 60);
  EXPECT_EQ(log.str(), "");
}

TEST(PartialApply, EnabledStaysWhenRectFails) {
  RecordingServer server;
  std::ostringstream log;
  process_input(server.targets(), json::parse(R"({"type":"UpdateOCR","data":{"rect":{"x":1,"y":2,"w":3,"h":4}}})"), log);
  log.str("");
  EXPECT_THROW(process_input(server.targets(), json::parse(R"({"type":"UpdateOCR","data":{"enabled":true,"rect":null}})"),
                             log),
               MalformedMessage);
  EXPECT_TRUE(server.ocr.OCR_ENABLED);
  ASSERT_TRUE(server.ocr.OCR_RECT.has_value());
  EXPECT_EQ((*server.ocr.OCR_RECT)[3].value, 4.0);
  EXPECT_EQ(log.str(), "");
}

TEST(PlatformFailure, PropagatesAsOtherError) {
  RecordingServer server;
  server.mouse->fail = true;
  std::ostringstream log;
  for (const char* message : {R"({"type":"MouseMove","data":{"dx":1}})", R"({"type":"MousePos","data":{"x":0.5}})",
                              R"({"type":"MouseClick","data":{"button":"left"}})"}) {
    try {
      process_input(server.targets(), json::parse(message), log);
      ADD_FAILURE() << "no error for " << message;
    } catch (const MalformedMessage&) {
      ADD_FAILURE() << "a platform failure reported as malformed: " << message;
    } catch (const std::runtime_error&) {
    }
  }
}

// The expected calls of one GamepadState: the defaults with some replaced.
Calls pad_calls(std::initializer_list<std::pair<std::string, std::string>> replaced) {
  Calls calls{"left_stick 0.0 -0.0", "right_stick 0.0 -0.0", "left_trigger 0.0", "right_trigger 0.0"};
  for (const char* b : {"A", "B", "X", "Y", "LB", "RB", "START", "BACK", "UP", "DOWN", "LEFT", "RIGHT"}) {
    calls.push_back(std::string("pad_release ") + b);
  }
  calls.push_back("submit");
  for (const auto& [from, to] : replaced) std::replace(calls.begin(), calls.end(), from, to);
  return calls;
}

struct PadCase {
  std::string data;
  Calls calls;
};

class GamepadState : public testing::TestWithParam<PadCase> {};

TEST_P(GamepadState, SetsWholeStateAndSubmitsOnce) {
  RecordingServer server(true);
  std::ostringstream log;
  process_input(server.targets(), json::parse(R"({"type":"GamepadState","data":)" + GetParam().data + "}"), log);
  EXPECT_EQ(server.calls, GetParam().calls) << GetParam().data;
  EXPECT_EQ(log.str(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, GamepadState,
    testing::Values(
        PadCase{"{}", pad_calls({})},
        PadCase{R"({"ly":1})", pad_calls({{"left_stick 0.0 -0.0", "left_stick 0.0 -1.0"}})},
        PadCase{R"({"ry":-0.5})", pad_calls({{"right_stick 0.0 -0.0", "right_stick 0.0 0.5"}})},
        PadCase{R"({"lx":1,"rx":"-0.25"})", pad_calls({{"left_stick 0.0 -0.0", "left_stick 1.0 -0.0"},
                                                       {"right_stick 0.0 -0.0", "right_stick -0.25 -0.0"}})},
        PadCase{R"({"trigger_l":"0.5","trigger_r":true})",
                pad_calls({{"left_trigger 0.0", "left_trigger 0.5"}, {"right_trigger 0.0", "right_trigger 1.0"}})},
        PadCase{R"({"btn_a":true})", pad_calls({{"pad_release A", "pad_press A"}})},
        PadCase{R"({"btn_a":0,"btn_b":false,"btn_x":null,"btn_y":""})", pad_calls({})},
        PadCase{R"({"btn_a":"0","btn_b":"false","dpad_r":[0]})",
                pad_calls({{"pad_release A", "pad_press A"}, {"pad_release B", "pad_press B"},
                           {"pad_release RIGHT", "pad_press RIGHT"}})},
        PadCase{R"({"btn_lb":1,"btn_rb":1,"btn_start":1,"btn_back":1,"dpad_u":1,"dpad_d":1,"dpad_l":1,"btn_guide":1})",
                pad_calls({{"pad_release LB", "pad_press LB"},
                           {"pad_release RB", "pad_press RB"},
                           {"pad_release START", "pad_press START"},
                           {"pad_release BACK", "pad_press BACK"},
                           {"pad_release UP", "pad_press UP"},
                           {"pad_release DOWN", "pad_press DOWN"},
                           {"pad_release LEFT", "pad_press LEFT"}})}),
    test::case_names(&PadCase::data));

TEST(GamepadStateSequence, NothingOfThePreviousMessageSurvives) {
  RecordingServer server(true);
  std::ostringstream log;
  process_input(server.targets(), json::parse(R"({"type":"GamepadState","data":{"lx":1}})"), log);
  server.calls.clear();
  process_input(server.targets(), json::parse(R"({"type":"GamepadState","data":{"btn_a":true}})"), log);
  EXPECT_EQ(server.calls, pad_calls({{"pad_release A", "pad_press A"}}));
}

}  // namespace
}  // namespace vt::server
