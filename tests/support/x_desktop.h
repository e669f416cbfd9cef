#pragma once

#include <opencv2/core/mat.hpp>

#include <memory>
#include <string>
#include <utility>

namespace vt::test {

// Test-side control of an X display: paint the root window, move the
// pointer, define the primary monitor. Xlib stays inside the .cpp.
class XDesktop {
 public:
  explicit XDesktop(const std::string& display);
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;
  ~XDesktop();

  std::pair<int, int> screen_size() const;
  // Fills a rectangle of the root window with a colour (r, g, b).
  void fill(int x, int y, int w, int h, int r, int g, int b);
  // Paints a BGR picture at (x, y) of the root window.
  void paint(const cv::Mat& bgr, int x, int y);
  // Moves the pointer to (x, y) of the screen.
  void warp_pointer(int x, int y);
  std::pair<int, int> pointer() const;
  // Declares the rectangle as the one primary monitor of the screen.
  void set_primary_monitor(int x, int y, int w, int h);
  // Changes the screen (and its one monitor) to w × h through RandR, as a
  // resolution change on a real desktop does; Xvfb allows sizes up to the one
  // it started with. False when the server refused or ignored the change.
  bool set_screen_size(int w, int h);
  void sync();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vt::test
