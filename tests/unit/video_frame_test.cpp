// Picture geometry of the feed: scaling sizes and the cursor marker.

#include "server/feed/feed_picture.h"

#include "tests/support/case_name.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>
#include <limits>

namespace vt::server {
namespace {

// The feed's picture types are its own; these tests draw on OpenCV pictures.
cv::Size cv_size(PictureSize size) {
  return cv::Size(size.width, size.height);
}

PictureView view_of(cv::Mat& picture) {
  return PictureView{picture.cols, picture.rows, picture.step, picture.channels(), picture.data};
}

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
                    ScaleCase{800, 600, 1e300, 0, 0}),
    test::case_names([](const ScaleCase& c) { return test::describe(c.width, "x", c.height, "scale", c.scale); }));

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
                                         MarkerCase{-1920, 0, false}),
    test::case_names([](const MarkerCase& c) { return test::describe("at", c.x, c.y); }));

TEST(CursorMarker, WhiteDiscWithBlackRim) {
  cv::Mat frame(40, 40, CV_8UC3, cv::Scalar(0, 0, 255));
  draw_cursor_marker(view_of(frame), {20, 20});
  EXPECT_EQ(frame.at<cv::Vec3b>(20, 20), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(frame.at<cv::Vec3b>(20, 23), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(frame.at<cv::Vec3b>(20, 25), cv::Vec3b(0, 0, 0));   // the rim, radius 5
  EXPECT_EQ(frame.at<cv::Vec3b>(20, 27), cv::Vec3b(0, 0, 255));  // outside untouched
}

TEST(CursorMarker, CutOffAtTheEdge) {
  cv::Mat frame(30, 30, CV_8UC3, cv::Scalar(0, 0, 0));
  draw_cursor_marker(view_of(frame), {29, 29});
  EXPECT_EQ(frame.at<cv::Vec3b>(29, 29), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(frame.at<cv::Vec3b>(27, 27), cv::Vec3b(255, 255, 255));
}

}  // namespace
}  // namespace vt::server

namespace vt::server {
namespace {

struct BoundCase {
  int width, height;
  double scale;
  int want_width, want_height;  // 0 × 0: the feed must end
};

class EncodedSize : public testing::TestWithParam<BoundCase> {};

TEST_P(EncodedSize, BoundedToTwiceTheMonitorAnd8192PerSide) {
  const auto c = GetParam();
  const auto size = encoded_size(c.width, c.height, c.scale);
  if (c.want_width == 0) {
    EXPECT_FALSE(size.has_value()) << c.scale;
  } else {
    ASSERT_TRUE(size.has_value()) << c.scale;
    EXPECT_EQ(size->width, c.want_width);
    EXPECT_EQ(size->height, c.want_height);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, EncodedSize,
    testing::Values(
        // Within the bound the truncated product stands.
        BoundCase{800, 600, 0.8, 640, 480}, BoundCase{960, 720, 0.7, 672, 503}, BoundCase{1920, 1080, 1.0, 1920, 1080},
        BoundCase{1920, 1080, 2.0, 3840, 2160},
        // Beyond it, the largest picture of the same shape within it.
        BoundCase{1920, 1080, 30.0, 3840, 2160}, BoundCase{1920, 1080, 2.5, 3840, 2160},
        BoundCase{5120, 1440, 3.0, 8192, 2304}, BoundCase{800, 600, 1e6, 1600, 1200},
        // What makes the feed end still does.
        BoundCase{800, 600, 0.0, 0, 0}, BoundCase{800, 600, -3.0, 0, 0}, BoundCase{800, 600, inf, 0, 0},
        BoundCase{800, 600, nan, 0, 0}, BoundCase{800, 600, 1e300, 0, 0}),
    [](const testing::TestParamInfo<BoundCase>& p) {
      return std::to_string(p.param.width) + "x" + std::to_string(p.param.height) + "_case" + std::to_string(p.index);
    });

struct ScaledMarkerCase {
  double scale;
  int x, y;
};

class ScaledMarker : public testing::TestWithParam<ScaledMarkerCase> {};

// What a viewer sees of the marker drawn after scaling is what it would see
// of the marker drawn on the full frame before scaling: the same picture
// outside the marker, and the marker's disc and rim in the same place.
TEST_P(ScaledMarker, LooksAsIfDrawnBeforeScaling) {
  const auto c = GetParam();
  cv::Mat frame(600, 800, CV_8UC3);
  cv::randu(frame, 60, 190);  // a busy desktop, neither white nor black
  const auto size = scaled_size(frame.cols, frame.rows, c.scale);
  ASSERT_TRUE(size.has_value());

  cv::Mat before = frame.clone();
  draw_cursor_marker(view_of(before), {c.x, c.y});
  cv::Mat expected;
  cv::resize(before, expected, cv_size(*size), 0, 0, cv::INTER_LINEAR);

  cv::Mat actual;
  cv::resize(frame, actual, cv_size(*size), 0, 0, cv::INTER_LINEAR);
  draw_scaled_cursor_marker(view_of(actual), {c.x, c.y}, frame.cols, frame.rows);

  // Outside the marker's own pixels (radius 5 plus the resize kernel) nothing differs.
  const double f = c.scale;
  const int reach = static_cast<int>(std::ceil(7 * f)) + 2;
  const cv::Point centre(static_cast<int>(c.x * f), static_cast<int>(c.y * f));
  const cv::Rect around = cv::Rect(centre.x - reach, centre.y - reach, 2 * reach + 1, 2 * reach + 1) &
                          cv::Rect(0, 0, actual.cols, actual.rows);
  cv::Mat outside_mask(actual.size(), CV_8U, cv::Scalar(255));
  outside_mask(around).setTo(0);
  cv::Mat diff;
  cv::absdiff(expected, actual, diff);
  // minMaxLoc's mask takes one channel at a time.
  std::vector<cv::Mat> channels;
  cv::split(diff, channels);
  double outside_max = 0;
  for (const auto& ch : channels) {
    double m = 0;
    cv::minMaxLoc(ch, nullptr, &m, nullptr, nullptr, outside_mask);
    outside_max = std::max(outside_max, m);
  }
  EXPECT_EQ(outside_max, 0) << "the marker changed pixels away from it";

  // The disc's core is white in both, at the same place.
  const int core = std::max(0, static_cast<int>(std::floor(2.5 * f)) - 1);
  const cv::Rect disc = cv::Rect(centre.x - core, centre.y - core, 2 * core + 1, 2 * core + 1) &
                        cv::Rect(0, 0, actual.cols, actual.rows);
  for (const cv::Mat* img : {&expected, &actual}) {
    const cv::Scalar m = cv::mean((*img)(disc));
    EXPECT_GT((m[0] + m[1] + m[2]) / 3, 200) << (img == &expected ? "before scaling" : "after scaling");
  }
  // And the marker covers the same pixels, to within one scaled pixel.
  cv::Mat plain;
  cv::resize(frame, plain, cv_size(*size), 0, 0, cv::INTER_LINEAR);
  const auto footprint = [&](const cv::Mat& marked) {
    cv::Mat d;
    cv::absdiff(marked, plain, d);
    cv::Mat gray;
    cv::cvtColor(d, gray, cv::COLOR_BGR2GRAY);
    return cv::boundingRect(gray > 20);
  };
  const cv::Rect want = footprint(expected);
  const cv::Rect got = footprint(actual);
  const int slack = std::max(1, static_cast<int>(std::ceil(f)));
  EXPECT_LE(std::abs(got.x - want.x), slack) << want << " " << got;
  EXPECT_LE(std::abs(got.y - want.y), slack) << want << " " << got;
  EXPECT_LE(std::abs(got.br().x - want.br().x), slack) << want << " " << got;
  EXPECT_LE(std::abs(got.br().y - want.br().y), slack) << want << " " << got;
}

INSTANTIATE_TEST_SUITE_P(Table, ScaledMarker,
                         testing::Values(ScaledMarkerCase{0.8, 400, 300}, ScaledMarkerCase{0.8, 799, 599},
                                         ScaledMarkerCase{0.8, 0, 0}, ScaledMarkerCase{0.5, 123, 457},
                                         ScaledMarkerCase{1.5, 400, 300}, ScaledMarkerCase{0.3, 250, 250}),
                         [](const testing::TestParamInfo<ScaledMarkerCase>& p) {
                           return "scale" + std::to_string(static_cast<int>(p.param.scale * 100)) + "_at_" +
                                  std::to_string(p.param.x) + "_" + std::to_string(p.param.y);
                         });

}  // namespace
}  // namespace vt::server
