// The feed's own bilinear scaling: the pixels OpenCV's INTER_LINEAR gives,
// whatever the sizes, and the same pixels whether the rows are made all at
// once or in bands.

#include "server/linear_resize.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace vt::server {
namespace {

struct Sizes {
  int sw, sh, dw, dh;
};

// A BGRX picture in padded rows, as the X server may hand them over.
cv::Mat make_source(const Sizes& s) {
  cv::Mat padded(s.sh, s.sw + 3, CV_8UC4);
  cv::randu(padded, 0, 256);
  cv::Mat picture = padded.colRange(0, s.sw);
  // Gradients and edges as well as noise, where rounding shows most.
  for (int y = 0; y < s.sh; y += 2) {
    for (int x = 0; x < s.sw; ++x) {
      picture.at<cv::Vec4b>(y, x) = cv::Vec4b(static_cast<uchar>(x * 255 / std::max(1, s.sw - 1)),
                                              static_cast<uchar>((x / 5) % 2 ? 255 : 0),
                                              static_cast<uchar>(y * 255 / std::max(1, s.sh - 1)), 0);
    }
  }
  return picture;
}

cv::Mat scaled(const LinearResize& resize, const cv::Mat& source, const std::vector<int>& bands) {
  cv::Mat out(resize.dst_height(), resize.dst_width(), CV_8UC4, cv::Scalar::all(7));
  std::vector<std::int16_t> scratch(resize.scratch_size());
  int top = 0;
  for (const int band : bands) {
    const int rows = std::min(band, out.rows - top);
    if (rows <= 0) break;
    resize.rows(source.data, source.step, out.ptr(top), out.step, top, rows, scratch.data());
    top += rows;
  }
  if (top < out.rows) resize.rows(source.data, source.step, out.ptr(top), out.step, top, out.rows - top, scratch.data());
  return out;
}

class LinearResizeSizes : public testing::TestWithParam<Sizes> {};

TEST_P(LinearResizeSizes, GivesOpenCVsPixelsInWholeAndInBands) {
  const Sizes s = GetParam();
  const cv::Mat source = make_source(s);
  LinearResize resize;
  resize.plan(s.sw, s.sh, s.dw, s.dh);
  const cv::Mat whole = scaled(resize, source, {});

  cv::Mat expected;
  cv::resize(source, expected, cv::Size(s.dw, s.dh), 0, 0, cv::INTER_LINEAR);
  cv::Mat diff;
  cv::absdiff(whole, expected, diff);
  double most = 0;
  cv::minMaxLoc(diff.reshape(1), nullptr, &most);
  EXPECT_LE(most, 1) << "further from OpenCV's INTER_LINEAR than rounding";
  // Off by one only here and there, where the two round a tie differently.
  EXPECT_LE(cv::countNonZero(diff.reshape(1)), static_cast<int>(diff.total() * 4 / 100) + 8);

  // Bands of any height, as the strips of a JPEG cut them, give the same rows.
  for (const std::vector<int>& bands : {std::vector<int>{1}, std::vector<int>{7, 16, 1}, std::vector<int>{s.dh / 2}}) {
    cv::Mat banded = scaled(resize, source, bands);
    EXPECT_EQ(cv::norm(banded, whole, cv::NORM_INF), 0) << "bands starting with " << bands.front() << " rows";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LinearResizeSizes,
                         testing::Values(Sizes{1920, 1080, 1536, 864},  // the feed's usual 0.8
                                         Sizes{1366, 768, 1092, 614}, Sizes{1920, 1080, 960, 540},
                                         Sizes{800, 600, 240, 180},     // 0.3
                                         Sizes{800, 600, 1200, 900},    // 1.5
                                         Sizes{640, 480, 1280, 960},    // exactly twice
                                         Sizes{33, 17, 26, 13}, Sizes{7, 5, 3, 2}, Sizes{5, 5, 1, 1},
                                         Sizes{1, 1, 3, 3}, Sizes{2, 3, 5, 7}, Sizes{3, 1, 1, 7}),
                         [](const testing::TestParamInfo<Sizes>& p) {
                           const Sizes& s = p.param;
                           return std::to_string(s.sw) + "x" + std::to_string(s.sh) + "_to_" + std::to_string(s.dw) +
                                  "x" + std::to_string(s.dh);
                         });

// A plan for other sizes replaces the last one; the same sizes keep it.
TEST(LinearResizePlan, FollowsTheSizes) {
  LinearResize resize;
  resize.plan(800, 600, 640, 480);
  EXPECT_EQ(resize.dst_width(), 640);
  EXPECT_EQ(resize.dst_height(), 480);
  resize.plan(1920, 1080, 1536, 864);
  EXPECT_EQ(resize.src_width(), 1920);
  EXPECT_EQ(resize.dst_height(), 864);
  const cv::Mat source = make_source({1920, 1080, 1536, 864});
  cv::Mat expected;
  cv::resize(source, expected, cv::Size(1536, 864), 0, 0, cv::INTER_LINEAR);
  EXPECT_LE(cv::norm(scaled(resize, source, {}), expected, cv::NORM_INF), 1);
}

}  // namespace
}  // namespace vt::server
