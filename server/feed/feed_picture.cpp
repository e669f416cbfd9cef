#include "server/feed/feed_picture.h"

#include "server/feed/cv_picture.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>

namespace vt::server {

std::optional<PictureSize> scaled_size(int width, int height, double scale) {
  const double w = static_cast<double>(width) * scale;
  const double h = static_cast<double>(height) * scale;
  if (!std::isfinite(w) || !std::isfinite(h)) return std::nullopt;
  const double tw = std::trunc(w);
  const double th = std::trunc(h);
  if (tw < 1 || th < 1 || tw > INT_MAX || th > INT_MAX) return std::nullopt;
  return PictureSize{static_cast<int>(tw), static_cast<int>(th)};
}

std::optional<PictureSize> encoded_size(int width, int height, double scale) {
  const auto size = scaled_size(width, height, scale);
  if (!size || width < 1 || height < 1) return size;
  const double limit_w = std::min(MAX_UPSCALE * width, static_cast<double>(MAX_SIDE));
  const double limit_h = std::min(MAX_UPSCALE * height, static_cast<double>(MAX_SIDE));
  if (size->width <= limit_w && size->height <= limit_h) return size;
  const double f = std::min(limit_w / width, limit_h / height);
  const auto bounded = scaled_size(width, height, f);
  if (!bounded) return bounded;
  return PictureSize{std::min(bounded->width, static_cast<int>(limit_w)),
                     std::min(bounded->height, static_cast<int>(limit_h))};
}

bool marker_visible(platform::Point cursor, int width, int height) {
  return cursor.x >= 0 && cursor.x < width && cursor.y >= 0 && cursor.y < height;
}

void draw_cursor_marker(PictureView view, platform::Point cursor) {
  cv::Mat frame = cv_mat(view);
  const cv::Point centre(cursor.x, cursor.y);
  cv::circle(frame, centre, 5, cv::Scalar(255, 255, 255), cv::FILLED);
  cv::circle(frame, centre, 5, cv::Scalar(0, 0, 0), 1);
}

namespace {

struct Marker {
  cv::Point centre;
  int radius = 1;
};

// Where the marker of a w×h frame lies on a picture of `cols`×`rows`.
Marker scaled_marker(int cols, int rows, platform::Point cursor, int width, int height) {
  const double fx = static_cast<double>(cols) / width;
  const double fy = static_cast<double>(rows) / height;
  // Pixel centres map as resize maps them: (x + 0.5) * f - 0.5.
  const cv::Point centre(static_cast<int>(std::lround((cursor.x + 0.5) * fx - 0.5)),
                         static_cast<int>(std::lround((cursor.y + 0.5) * fy - 0.5)));
  // The full-size marker covers 11 pixels across (radius 5 around its centre
  // pixel); the scaled one covers the nearest odd count to 11 × the factor.
  const int radius = std::max(1, static_cast<int>(std::lround(5.5 * std::min(fx, fy) - 0.5)));
  return {centre, radius};
}

}  // namespace

void draw_scaled_cursor_marker(PictureView view, platform::Point cursor, int width, int height) {
  cv::Mat picture = cv_mat(view);
  const Marker m = scaled_marker(picture.cols, picture.rows, cursor, width, height);
  cv::circle(picture, m.centre, m.radius, cv::Scalar(255, 255, 255), cv::FILLED);
  cv::circle(picture, m.centre, m.radius, cv::Scalar(0, 0, 0), 1);
}

void draw_scaled_cursor_marker_i420(PictureView luma, PictureView cb, PictureView cr, platform::Point cursor,
                                    int width, int height) {
  constexpr int WHITE = 235, BLACK = 16, NO_COLOUR = 128;
  cv::Mat y = cv_mat(luma);
  const Marker m = scaled_marker(y.cols, y.rows, cursor, width, height);
  cv::circle(y, m.centre, m.radius, cv::Scalar(WHITE), cv::FILLED);
  cv::circle(y, m.centre, m.radius, cv::Scalar(BLACK), 1);
  // Half the size, and a little more, so that no colour of the picture
  // bleeds into the outline.
  const cv::Point centre(m.centre.x / 2, m.centre.y / 2);
  const int radius = m.radius / 2 + 1;
  for (PictureView plane : {cb, cr}) cv::circle(cv_mat(plane), centre, radius, cv::Scalar(NO_COLOUR), cv::FILLED);
}

PictureArea scaled_marker_area(int cols, int rows, platform::Point cursor, int width, int height) {
  const Marker m = scaled_marker(cols, rows, cursor, width, height);
  // The outline lies on the radius; the chroma disc, drawn at half the
  // size with a radius one larger, reaches three luma pixels beyond it.
  const int reach = m.radius + 4;
  PictureArea a{std::max(0, m.centre.x - reach), std::max(0, m.centre.y - reach), std::min(cols, m.centre.x + reach + 1),
                std::min(rows, m.centre.y + reach + 1)};
  if (a.empty()) a = {};
  return a;
}

}  // namespace vt::server
