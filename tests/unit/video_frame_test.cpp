// Picture geometry of the feed: scaling sizes and the cursor marker.

#include "server/feed_picture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vt::server {
namespace {

struct ScaleCase {
  int width, height;
  double scale;
  int want_width, want_height;  // 0 × 0: the feed must end
};

class ScaledSize : public testing::TestWithParam<ScaleCase> {};

TEST_P(ScaledSize, TruncatesTheDoubleProduct) {
  const auto c = GetParam();
  const auto size = scaled_size(c.width, c.height, c.scale);
  if (c.want_width == 0) {
    EXPECT_FALSE(size.has_value()) << c.scale;
  } else {
    ASSERT_TRUE(size.has_value()) << c.scale;
    EXPECT_EQ(size->width, c.want_width);
    EXPECT_EQ(size->height, c.want_height);
  }
}

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Table, ScaledSize,
    testing::Values(ScaleCase{800, 600, 0.8, 640, 480}, ScaleCase{683, 384, 0.8, 546, 307},
                    // 720 × 0.7 is just below 504 in double precision.
                    ScaleCase{960, 720, 0.7, 672, 503}, ScaleCase{1920, 1080, 1.5, 2880, 1620},
                    ScaleCase{1920, 1080, 0.001, 1, 1}, ScaleCase{1920, 1080, 0.0005, 0, 0},
                    ScaleCase{800, 600, 0.0, 0, 0}, ScaleCase{800, 600, -0.5, 0, 0}, ScaleCase{800, 600, inf, 0, 0},
                    ScaleCase{800, 600, -inf, 0, 0}, ScaleCase{800, 600, nan, 0, 0},
                    ScaleCase{800, 600, 1e300, 0, 0}));

struct MarkerCase {
  int x, y;
  bool visible;
};

class MarkerRule : public testing::TestWithParam<MarkerCase> {};

TEST_P(MarkerRule, OnlyInsideTheFrame) {
  const auto c = GetParam();
  EXPECT_EQ(marker_visible({c.x, c.y}, 800, 600), c.visible) << c.x << "," << c.y;
}

INSTANTIATE_TEST_SUITE_P(Table, MarkerRule,
                         testing::Values(MarkerCase{0, 0, true}, MarkerCase{799, 599, true}, MarkerCase{400, 300, true},
                                         MarkerCase{800, 300, false}, MarkerCase{400, 600, false},
                                         MarkerCase{-1, 300, false}, MarkerCase{400, -1, false},
                                         MarkerCase{-1920, 0, false}));

TEST(CursorMarker, WhiteDiscWithBlackRim) {
  cv::Mat frame(40, 40, CV_8UC3, cv::Scalar(0, 0, 255));
  draw_cursor_marker(frame, {20, 20});
  EXPECT_EQ(frame.at<cv::Vec3b>(20, 20), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(frame.at<cv::Vec3b>(20, 23), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(frame.at<cv::Vec3b>(20, 25), cv::Vec3b(0, 0, 0));   // the rim, radius 5
  EXPECT_EQ(frame.at<cv::Vec3b>(20, 27), cv::Vec3b(0, 0, 255));  // outside untouched
}

TEST(CursorMarker, CutOffAtTheEdge) {
  cv::Mat frame(30, 30, CV_8UC3, cv::Scalar(0, 0, 0));
  draw_cursor_marker(frame, {29, 29});
  EXPECT_EQ(frame.at<cv::Vec3b>(29, 29), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(frame.at<cv::Vec3b>(27, 27), cv::Vec3b(255, 255, 255));
}

}  // namespace
}  // namespace vt::server
