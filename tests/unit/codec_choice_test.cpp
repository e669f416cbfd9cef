// Which codec a viewer gets, and the bitrate and size of its H.264 stream,
// from what its page plays and what its link carries.

#include "server/feed/codec_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vt::server {
namespace {

using namespace std::chrono_literals;
using Clock = CodecChooser::Clock;

struct KbpsCase {
  const char* name;
  double mbps;
  int kbps;
};
class H264Kbps : public testing::TestWithParam<KbpsCase> {};

TEST_P(H264Kbps, TheHighestStepWithinEightyPercentOfTheLink) {
  const KbpsCase c = GetParam();
  EXPECT_EQ(h264_kbps_for(c.mbps * 1e6), c.kbps);
  if (c.mbps > 0.5) {
    EXPECT_LE(c.kbps, c.mbps * 1000 * 0.8);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, H264Kbps,
                         testing::Values(KbpsCase{"unknownLink", 0, H264_START_KBPS},
                                         KbpsCase{"crawlingLinkGetsTheLowest", 0.1, 250},
                                         KbpsCase{"oneMbit", 1, 700}, KbpsCase{"fiveMbit", 5, 4000},
                                         KbpsCase{"tenMbit", 10, 8000}, KbpsCase{"twentyMbit", 20, 12000},
                                         KbpsCase{"fastLinkIsBounded", 900, 12000}),
                         [](const testing::TestParamInfo<KbpsCase>& p) { return std::string(p.param.name); });

struct ScaleCase {
  const char* name;
  int kbps;
  double now;  // the size in use, 0 before the stream starts
  double top;  // the page's cap
  double scale;
};
class H264Scale : public testing::TestWithParam<ScaleCase> {};

TEST_P(H264Scale, SmallerAtLowBitratesAndOnlyAWholeStepAcrossAnEdge) {
  const ScaleCase c = GetParam();
  EXPECT_EQ(h264_scale_for(c.kbps, c.now, c.top), c.scale);
}

INSTANTIATE_TEST_SUITE_P(
    Table, H264Scale,
    testing::Values(ScaleCase{"startsLargeOnAFastLink", 8000, 0, 1.0, 0.8},
                    ScaleCase{"startsSmallOnASlowLink", 500, 0, 1.0, 0.35},
                    ScaleCase{"theCapIsTheMost", 8000, 0, 0.5, 0.5},
                    ScaleCase{"justBelowTheEdgeKeepsTheSize", 2000, 0.8, 1.0, 0.8},
                    ScaleCase{"aWholeStepBelowGoesDown", 1400, 0.8, 1.0, 0.65},
                    ScaleCase{"farBelowGoesDownAtOnce", 250, 0.8, 1.0, 0.35},
                    ScaleCase{"justAboveTheEdgeKeepsTheSize", 2800, 0.65, 1.0, 0.65},
                    ScaleCase{"aWholeStepAboveGoesUp", 4000, 0.65, 1.0, 0.8},
                    ScaleCase{"farAboveGoesUpBelowTheTopBand", 2800, 0.35, 1.0, 0.65}),
    [](const testing::TestParamInfo<ScaleCase>& p) { return std::string(p.param.name); });

struct ChoiceCase {
  const char* name;
  PagePlays page;
  std::vector<double> mbps;  // one decision a second
  std::vector<VideoCodec> codecs;
  bool jpeg_good = false;  // JPEG pictures go at a good setting there
  double scale_cap = 1.0;  // the page's view caps its pictures at this share of the screen's size
};
class CodecChoice : public testing::TestWithParam<ChoiceCase> {};

constexpr auto J = VideoCodec::jpeg;
constexpr auto H = VideoCodec::h264;
constexpr PagePlays CHROMIUM{true, false};
constexpr PagePlays WEBKIT{true, true};
constexpr PagePlays NO_MSE{false, false};

TEST_P(CodecChoice, FollowsTheLinkWithoutFlapping) {
  const ChoiceCase c = GetParam();
  CodecChooser chooser;
  chooser.set_page(c.page);
  EXPECT_EQ(chooser.codec(), J) << "JPEG comes first, while the link is measured";
  Clock::time_point now{};
  std::vector<VideoCodec> got;
  for (const double mbps : c.mbps) {
    got.push_back(chooser.decide(mbps * 1e6, c.jpeg_good, now, jpeg_link_share(c.scale_cap)));
    now += 1s;
  }
  EXPECT_EQ(got, c.codecs);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CodecChoice,
    testing::Values(
        ChoiceCase{"fastLinkStaysJpeg", CHROMIUM, {400, 400, 400}, {J, J, J}},
        ChoiceCase{"slowLinkIsH264AtTheSecondMeasure", CHROMIUM, {0, 10, 10, 10}, {J, J, H, H}},
        ChoiceCase{"webkitPrefersJpegOnASlowLink", WEBKIT, {10, 10, 10, 10, 10, 10, 10}, {J, J, J, J, J, J, J}},
        ChoiceCase{"noMseIsJpeg", NO_MSE, {5, 5, 5}, {J, J, J}},
        ChoiceCase{"aLinkThatCarriesGoodJpegKeepsIt", CHROMIUM, {30, 30, 30, 30}, {J, J, J, J}, true},
        ChoiceCase{"twentyMbitIsH264EvenWithGoodJpeg", CHROMIUM, {20, 20, 20}, {J, H, H}, true},
        ChoiceCase{"aViewAtTheLaddersFirstStepCountsAsTheWholeScreen", CHROMIUM, {20, 20, 20}, {J, H, H}, true, 0.8},
        ChoiceCase{"aHalfSizeViewKeepsGoodJpegOnTwentyMbit", CHROMIUM, {20, 20, 20, 20}, {J, J, J, J}, true, 0.5},
        ChoiceCase{"aHalfSizeViewIsH264OnFiveMbit", CHROMIUM, {5, 5, 5}, {J, H, H}, true, 0.5},
        ChoiceCase{"aHalfSizeViewGoesBackToJpegSooner", CHROMIUM, {5, 5, 5, 5, 5, 5, 30, 30}, {J, H, H, H, H, H, H, J}, true, 0.5},
        ChoiceCase{"thirtyMbitWithPoorJpegIsH264", CHROMIUM, {30, 30, 30}, {J, H, H}},
        ChoiceCase{"betweenTheThresholdsNothingMoves", CHROMIUM, {10, 10, 50, 50, 50, 50, 50, 50}, {J, H, H, H, H, H, H, H}},
        ChoiceCase{"aWrongFirstMeasureChoosesNothing", CHROMIUM, {150, 10, 10, 10}, {J, J, H, H}},
        ChoiceCase{"backToJpegAfterTwoVotesAndTheHold",
                   CHROMIUM,
                   {10, 10, 10, 10, 10, 10, 100, 100, 100},
                   {J, H, H, H, H, H, H, J, J}},
        ChoiceCase{"aFastMomentIsNoVote", CHROMIUM, {10, 10, 10, 10, 10, 10, 100, 10, 100, 10, 100, 100}, {J, H, H, H, H, H, H, H, H, H, H, J}},
        ChoiceCase{"theHoldKeepsAFreshSwitch", CHROMIUM, {10, 10, 100, 100, 100, 100, 100}, {J, H, H, H, H, H, J}}),
    [](const testing::TestParamInfo<ChoiceCase>& p) { return std::string(p.param.name); });

TEST(CodecChoice, APageThatStopsPlayingH264GetsJpegAtOnce) {
  CodecChooser chooser;
  chooser.set_page(CHROMIUM);
  chooser.decide(5e6, false, Clock::time_point{});
  ASSERT_EQ(chooser.decide(5e6, false, Clock::time_point{} + 1s), H);
  chooser.set_page(NO_MSE);
  EXPECT_EQ(chooser.codec(), J);
  EXPECT_EQ(chooser.decide(5e6, false, Clock::time_point{} + 10s), J);
}

}  // namespace
}  // namespace vt::server
