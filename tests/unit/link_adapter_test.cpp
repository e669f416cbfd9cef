// The adaptation rules of the page's picture: which setting a viewer's link
// carries at a good frame rate, and how fast the setting follows the link.

#include "server/feed/link_adapter.h"

#include <gtest/gtest.h>

#include <string>

namespace vt::server {
namespace {

using namespace std::chrono_literals;
using Clock = LinkAdapter::Clock;

// Pictures as large as the ladder's usual sizes times `factor` (a busy
// desktop near 1, a plain one far below).
double picture_bytes(int step, double factor) { return LADDER[step].kib * 1024 * factor; }

// Decisions once a second for `seconds`, on a link of `mbps`.
int settle(LinkAdapter& adapter, double mbps, double factor, int seconds, Clock::time_point& now) {
  for (int i = 0; i < seconds; ++i) {
    adapter.decide(mbps * 1e6, picture_bytes(adapter.step(), factor), now);
    now += 1s;
  }
  return adapter.step();
}

struct SettleCase {
  const char* name;
  const char* choice;
  double mbps;
  double factor;
  int step;  // where the viewer ends up
};

class LinkAdapterSettles : public testing::TestWithParam<SettleCase> {};

TEST_P(LinkAdapterSettles, OnTheBestSettingTheLinkCarriesAtThirtyPicturesASecond) {
  const SettleCase c = GetParam();
  LinkAdapter adapter(*top_step_for(c.choice));
  Clock::time_point now{};
  EXPECT_EQ(settle(adapter, c.mbps, c.factor, 20, now), c.step);
  // What it settled on fills at most 80 % of the link.
  EXPECT_LE(picture_bytes(c.step, c.factor) * 8 * 30, c.mbps * 1e6 * 0.8);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LinkAdapterSettles,
    testing::Values(SettleCase{"fastLinkClimbsToTheTop", "auto", 400, 1, 6},
                    SettleCase{"mediumCapsAFastLink", "medium", 400, 1, 4},
                    SettleCase{"lowCapsAFastLink", "low", 400, 1, 1},
                    SettleCase{"highIsTheTop", "high", 400, 1, 6},
                    SettleCase{"twentyMbitBusyDesktop", "auto", 20, 1, 2},
                    SettleCase{"tenMbitBusyDesktop", "auto", 10, 1, 0},
                    SettleCase{"tenMbitPlainDesktop", "auto", 10, 0.1, 5},
                    SettleCase{"fiveMbitPlainDesktop", "auto", 5, 0.1, 4}),
    [](const testing::TestParamInfo<SettleCase>& p) { return std::string(p.param.name); });

struct ViewCase {
  const char* name;
  int view_w, view_h, screen_w, screen_h;
  double cap;
};

class ViewScaleCap : public testing::TestWithParam<ViewCase> {};

TEST_P(ViewScaleCap, IsTheSmallestStepThatFillsTheView) {
  const ViewCase c = GetParam();
  EXPECT_DOUBLE_EQ(view_scale_cap(c.view_w, c.view_h, c.screen_w, c.screen_h), c.cap);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ViewScaleCap,
    testing::Values(ViewCase{"halfTheScreen", 960, 540, 1920, 1080, 0.5},
                    ViewCase{"aPixelShortOfHalf", 959, 539, 1920, 1080, 0.5},
                    ViewCase{"justOverHalf", 970, 546, 1920, 1080, 0.65},
                    ViewCase{"aWideViewFitsByItsHeight", 2400, 540, 1920, 1080, 0.5},
                    ViewCase{"aTallViewFitsByItsWidth", 672, 1500, 1920, 1080, 0.35},
                    ViewCase{"tinyView", 100, 60, 1920, 1080, 0.35},
                    ViewCase{"theScreensOwnSize", 1920, 1080, 1920, 1080, 1.0},
                    ViewCase{"aZoomedViewLargerThanTheScreen", 3840, 2160, 1920, 1080, 1.0},
                    ViewCase{"viewNotKnown", 0, 0, 1920, 1080, 1.0},
                    ViewCase{"screenNotKnown", 960, 540, 0, 0, 1.0}),
    [](const testing::TestParamInfo<ViewCase>& p) { return std::string(p.param.name); });

TEST(LinkAdapter, ALinkThatSlowsIsFollowedAtOnceAndOneThatRecoversStepByStep) {
  LinkAdapter adapter;
  Clock::time_point now{};
  ASSERT_EQ(settle(adapter, 400, 1, 20, now), 6);
  EXPECT_EQ(adapter.decide(10e6, picture_bytes(6, 1), now), 0) << "a slow link was not left at once";
  now += 1s;
  // Back to fast: one step up at a time, each after the hold.
  int last = adapter.step();
  Clock::time_point last_change = now - 1s;
  for (int i = 0; i < 20; ++i) {
    const int step = adapter.decide(400e6, picture_bytes(adapter.step(), 1), now);
    if (step != last) {
      EXPECT_EQ(step, last + 1);
      EXPECT_GE(now - last_change, LinkAdapter::HOLD);
      last_change = now;
      last = step;
    }
    now += 1s;
  }
  EXPECT_EQ(adapter.step(), 6);
}

TEST(LinkAdapter, APageChoiceCapsAtOnceAndNothingLearntKeepsTheStep) {
  LinkAdapter adapter;
  Clock::time_point now{};
  settle(adapter, 400, 1, 20, now);
  adapter.set_top(*top_step_for("low"));
  EXPECT_EQ(adapter.step(), 1);
  EXPECT_EQ(adapter.decide(0, 50000, now), 1) << "an unknown link moved the step";
  EXPECT_EQ(adapter.decide(400e6, 0, now + 5s), 1) << "a step without pictures moved";
  EXPECT_EQ(top_step_for("medium"), 4);
  EXPECT_FALSE(top_step_for("ultra"));
}

TEST(LinkAdapter, LadderFallsInQualityBeforeSizeAndGrowsInCost) {
  for (std::size_t i = 1; i < LADDER.size(); ++i) {
    const auto& lower = LADDER[i - 1];
    const auto& upper = LADDER[i];
    EXPECT_GT(upper.kib, lower.kib);
    EXPECT_GE(upper.setting.scale, lower.setting.scale);
    EXPECT_TRUE(upper.setting.scale > lower.setting.scale || upper.setting.quality > lower.setting.quality);
  }
}

}  // namespace
}  // namespace vt::server
