// The pad's report in evdev terms: what a game reading the device gets for
// the values the server passes on unclamped.

#include "platform/gamepad.h"
#include "platform/linux/evdev_pad_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vt::platform::evdev_pad {
namespace {

struct AxisCase {
  std::string name;
  double value;
  int stick, trigger;
};

class AxisValue : public testing::TestWithParam<AxisCase> {};

TEST_P(AxisValue, IsRoundedScaledAndClamped) {
  EXPECT_EQ(stick_value(GetParam().value), GetParam().stick);
  EXPECT_EQ(trigger_value(GetParam().value), GetParam().trigger);
}

constexpr double inf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Table, AxisValue,
    testing::Values(AxisCase{"Zero", 0.0, 0, 0}, AxisCase{"NegativeZero", -0.0, 0, 0},
                    AxisCase{"One", 1.0, 32767, 255}, AxisCase{"MinusOne", -1.0, -32767, 0},
                    AxisCase{"HalfRoundsAwayFromZero", 0.5, 16384, 128},
                    AxisCase{"MinusHalf", -0.5, -16384, 0},
                    AxisCase{"SmallestStep", 1.0 / 32767, 1, 0},
                    AxisCase{"BeyondOneClamps", 1.5, 32767, 255},
                    AxisCase{"BelowMinusOneReachesTheAxisEnd", -1.5, -32768, 0},
                    AxisCase{"HugeClamps", 1e300, 32767, 255}, AxisCase{"HugeNegative", -1e300, -32768, 0},
                    AxisCase{"NotANumberIsZero", std::nan(""), 0, 0}, AxisCase{"InfinityIsZero", inf, 0, 0},
                    AxisCase{"MinusInfinityIsZero", -inf, 0, 0}),
    [](const testing::TestParamInfo<AxisCase>& p) { return p.param.name; });

std::uint16_t flags(std::initializer_list<PadButton> buttons) {
  std::uint16_t f = 0;
  for (PadButton b : buttons) f |= static_cast<std::uint16_t>(b);
  return f;
}

struct ReportCase {
  std::string name;
  PadReport report;
  EvdevValues expected;
};

EvdevValues values(auto&& set) {
  EvdevValues v;
  set(v);
  return v;
}

class Translation : public testing::TestWithParam<ReportCase> {};

TEST_P(Translation, GivesTheDriversValues) { EXPECT_EQ(to_evdev(GetParam().report), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Table, Translation,
    testing::Values(
        ReportCase{"Neutral", {}, {}},
        // The report's y points up, evdev's down.
        ReportCase{"StickUpIsNegativeY", {.lx = 0.25, .ly = 1.0},
                   values([](EvdevValues& v) { v.abs_x = 8192; v.abs_y = -32767; })},
        ReportCase{"RightStickDown", {.rx = -1.0, .ry = -0.5},
                   values([](EvdevValues& v) { v.abs_rx = -32767; v.abs_ry = 16384; })},
        ReportCase{"Triggers", {.lt = 1.0, .rt = 0.2},
                   values([](EvdevValues& v) { v.abs_z = 255; v.abs_rz = 51; })},
        ReportCase{"FaceAndShoulderButtons",
                   {.buttons = flags({PadButton::a, PadButton::y, PadButton::left_shoulder, PadButton::back})},
                   values([](EvdevValues& v) { v.btn_a = v.btn_y = v.btn_tl = v.btn_select = true; })},
        ReportCase{"OtherButtons",
                   {.buttons = flags({PadButton::b, PadButton::x, PadButton::right_shoulder, PadButton::start})},
                   values([](EvdevValues& v) { v.btn_b = v.btn_x = v.btn_tr = v.btn_start = true; })},
        ReportCase{"DpadUpLeft", {.buttons = flags({PadButton::dpad_up, PadButton::dpad_left})},
                   values([](EvdevValues& v) { v.hat_x = -1; v.hat_y = -1; })},
        ReportCase{"DpadDownRight", {.buttons = flags({PadButton::dpad_down, PadButton::dpad_right})},
                   values([](EvdevValues& v) { v.hat_x = 1; v.hat_y = 1; })},
        ReportCase{"DpadOppositesCancel",
                   {.buttons = flags({PadButton::dpad_up, PadButton::dpad_down, PadButton::dpad_left,
                                      PadButton::dpad_right})},
                   {}}),
    [](const testing::TestParamInfo<ReportCase>& p) { return p.param.name; });

}  // namespace
}  // namespace vt::platform::evdev_pad
