#pragma once

// What the Wayland tests look at: pictures of the feed, and what a Wayland
// client (weston-eventdemo) logged of the input it received.

#include "tests/support/net_client.h"

#include <opencv2/core.hpp>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace vt::test {

cv::Mat decode(const std::string& jpeg);

// Pixels that differ clearly between two pictures of one size.
int changed_pixels(const cv::Mat& a, const cv::Mat& b);

// Waits for a picture of the feed that differs from `before` in more than
// `pixels` pixels.
bool feed_changes(MjpegClient& viewer, const cv::Mat& before, int pixels, std::chrono::milliseconds timeout,
                  cv::Mat* seen = nullptr);

// The first picture of the feed within `timeout`; empty when none came.
cv::Mat first_picture(MjpegClient& viewer, std::chrono::milliseconds timeout);

// What weston-eventdemo logged: its pointer motions, button presses and the
// text of its key presses (keysyms read as a client's text field reads them).
struct ClientLog {
  std::vector<std::pair<double, double>> motions;
  std::vector<std::string> buttons;  // "272 pressed"
  std::u32string typed;
};

ClientLog read_client_log(const std::string& out);

// UTF-8 of `text`, for readable comparisons.
std::string utf8(const std::u32string& text);

// Sends a key as the page does: down, then up, for each character.
void type_text(WsClient& ws, const std::string& text);

// The weston-eventdemo command line of a window nearly as large as a monitor
// of 1280 by 720, so that the monitor's middle is the window's.
std::vector<std::string> event_demo_command();

}  // namespace vt::test
