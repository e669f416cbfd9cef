// The rounded rectangle's polygon and outline, and the placement rules of the
// launcher window and the help dialog.

#include "launcher/image_scale.h"
#include "launcher/round_rect.h"
#include "launcher/server_launcher.h"

#include <gtest/gtest.h>

#include <vector>

namespace vt::launcher {
namespace {

struct RectCase {
  double x1, y1, x2, y2, r;
  std::vector<QPointF> points;
};

class RoundRectPoints : public ::testing::TestWithParam<RectCase> {};

INSTANTIATE_TEST_SUITE_P(
    Rects, RoundRectPoints,
    ::testing::Values(
        RectCase{0, 0, 160, 44, 10,
                 {{10, 0}, {10, 0}, {150, 0}, {150, 0}, {160, 0}, {160, 10}, {160, 10}, {160, 34}, {160, 34},
                  {160, 44}, {150, 44}, {150, 44}, {10, 44}, {10, 44}, {0, 44}, {0, 34}, {0, 34}, {0, 10}, {0, 10},
                  {0, 0}}},
        RectCase{0, 0, 180, 180, 12,
                 {{12, 0}, {12, 0}, {168, 0}, {168, 0}, {180, 0}, {180, 12}, {180, 12}, {180, 168}, {180, 168},
                  {180, 180}, {168, 180}, {168, 180}, {12, 180}, {12, 180}, {0, 180}, {0, 168}, {0, 168}, {0, 12},
                  {0, 12}, {0, 0}}},
        RectCase{5, 7, 45, 31, 4,
                 {{9, 7}, {9, 7}, {41, 7}, {41, 7}, {45, 7}, {45, 11}, {45, 11}, {45, 27}, {45, 27}, {45, 31},
                  {41, 31}, {41, 31}, {9, 31}, {9, 31}, {5, 31}, {5, 27}, {5, 27}, {5, 11}, {5, 11}, {5, 7}}}));

TEST_P(RoundRectPoints, TwentyPointsClockwiseFromTheTopEdge) {
  const RectCase& c = GetParam();
  const auto points = round_rect_points(c.x1, c.y1, c.x2, c.y2, c.r);
  ASSERT_EQ(points.size(), c.points.size());
  for (size_t i = 0; i < points.size(); ++i) EXPECT_EQ(points[i], c.points[i]) << "point " << i + 1;
}

TEST_P(RoundRectPoints, OutlineIsStraightOnEdgesAndParabolicAtCorners) {
  const RectCase& c = GetParam();
  const QPainterPath path = smoothed_polygon(round_rect_points(c.x1, c.y1, c.x2, c.y2, c.r));
  const double eps = 0.05;
  EXPECT_EQ(path.boundingRect(), QRectF(QPointF(c.x1, c.y1), QPointF(c.x2, c.y2)));
  // Straight runs: just inside every edge between the corner arcs.
  const double mid_x = (c.x1 + c.x2) / 2;
  const double mid_y = (c.y1 + c.y2) / 2;
  EXPECT_TRUE(path.contains(QPointF(mid_x, c.y1 + eps)));
  EXPECT_TRUE(path.contains(QPointF(c.x2 - eps, mid_y)));
  EXPECT_TRUE(path.contains(QPointF(mid_x, c.y2 - eps)));
  EXPECT_TRUE(path.contains(QPointF(c.x1 + eps, mid_y)));
  // The arc begins r/2 before the corner: the edge is still there...
  EXPECT_TRUE(path.contains(QPointF(c.x2 - c.r / 2 - 0.2, c.y1 + eps)));
  // ...and bends away after it; the corner point itself stays outside.
  EXPECT_FALSE(path.contains(QPointF(c.x2 - eps, c.y1 + eps)));
  EXPECT_FALSE(path.contains(QPointF(c.x1 + eps, c.y2 - eps)));
  // The arc's middle is the quadratic's midpoint, (corner + both ends) mixed
  // 1:2:1, i.e. r/8 in from the corner on each axis.
  const QPointF arc_mid(c.x2 - c.r / 8, c.y1 + c.r / 8);
  EXPECT_TRUE(path.contains(arc_mid + QPointF(-0.1, 0.1)));
  EXPECT_FALSE(path.contains(arc_mid + QPointF(0.1, -0.1)));
}

struct ScreenCase {
  int width, height, x, y;
};

class WindowPlacement : public ::testing::TestWithParam<ScreenCase> {};

INSTANTIATE_TEST_SUITE_P(Screens, WindowPlacement,
                         ::testing::Values(ScreenCase{900, 700, 50, 100}, ScreenCase{901, 701, 50, 100},
                                           ScreenCase{1920, 1080, 560, 290}, ScreenCase{800, 500, 0, 0},
                                           ScreenCase{739, 500, -31, 0}, ScreenCase{640, 480, -80, -10},
                                           ScreenCase{799, 499, -1, -1}));

TEST_P(WindowPlacement, CentredRoundingDown) {
  const ScreenCase& c = GetParam();
  EXPECT_EQ(centred_position(c.width, c.height), std::make_pair(c.x, c.y));
}

TEST(DialogPlacement, RightOfAndAboveTheLauncherWindow) {
  EXPECT_EQ(dialog_position(560, 290), std::make_pair(670, 230));
  EXPECT_EQ(dialog_position(0, 0), std::make_pair(110, -60));
  EXPECT_EQ(dialog_position(-31, -1), std::make_pair(79, -61));
}

TEST(LanczosScale, KeepsFlatColourAndEdges) {
  QImage image(256, 256, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 128; ++x) image.setPixelColor(x, y, QColor("#00d4aa"));
  }
  const QImage small = lanczos_scaled(image, 32, 32);
  ASSERT_EQ(small.size(), QSize(32, 32));
  const QImage out = small.convertToFormat(QImage::Format_ARGB32);
  EXPECT_EQ(out.pixelColor(4, 16), QColor("#00d4aa"));
  EXPECT_EQ(out.pixelColor(27, 16).alpha(), 0);
  EXPECT_TRUE(lanczos_scaled(QImage(), 32, 32).isNull());
}

}  // namespace
}  // namespace vt::launcher
