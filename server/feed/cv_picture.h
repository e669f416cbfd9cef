#pragma once

#include "server/feed/feed_picture.h"

#include <opencv2/core/mat.hpp>

namespace vt::server {

// The feed's own picture types and OpenCV's, for the sources that hand
// pictures to OpenCV; no header of the feed's shows OpenCV.

inline cv::Size cv_size(PictureSize size) {
  return cv::Size(size.width, size.height);
}

// `picture`'s pixels, not a copy; `picture` must outlive the view.
inline PictureView picture_view(cv::Mat& picture) {
  return PictureView{picture.cols, picture.rows, picture.step, picture.channels(), picture.data};
}

// A matrix over `view`'s pixels, not a copy.
inline cv::Mat cv_mat(PictureView view) {
  return cv::Mat(view.height, view.width, CV_8UC(view.channels), view.pixels, view.stride);
}

}  // namespace vt::server
