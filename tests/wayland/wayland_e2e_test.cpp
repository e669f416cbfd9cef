// The real server on a headless GNOME Wayland desktop: what a phone sees
// (/video_feed) and what its input does (/ws) with Wayland-native windows,
// and the server outliving the compositor.

#include "tests/support/child_process.h"
#include "tests/support/net_client.h"
#include "tests/wayland/gnome_session.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>

namespace vt::test {
namespace {

using namespace std::chrono_literals;

constexpr int WIDTH = 1280;
constexpr int HEIGHT = 720;

cv::Mat decode(const std::string& jpeg) {
  return cv::imdecode(cv::Mat(1, static_cast<int>(jpeg.size()), CV_8UC1, const_cast<char*>(jpeg.data())),
                      cv::IMREAD_COLOR);
}

// Pixels that differ clearly between two pictures of one size.
int changed_pixels(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff, gray, mask;
  cv::absdiff(a, b, diff);
  cv::cvtColor(diff, gray, cv::COLOR_BGR2GRAY);
  cv::threshold(gray, mask, 40, 255, cv::THRESH_BINARY);
  return cv::countNonZero(mask);
}

// The desktop with the real server on it.
struct WaylandRun {
  WaylandRun() : session(WIDTH, HEIGHT) {
    if (!session.skip_reason().empty()) return;
    server = session.run({server_executable(), "--run-server"});
    ready = wait_for_port(8000, 20s);
  }

  GnomeSession session;
  std::unique_ptr<ChildProcess> server;
  bool ready = false;
};

#define SKIP_WITHOUT_DESKTOP(run)                                                   \
  if (!(run).session.skip_reason().empty()) GTEST_SKIP() << (run).session.skip_reason(); \
  ASSERT_TRUE((run).ready) << (run).server->output()

// Waits for a picture of the feed that differs from `before` in more than
// `pixels` pixels.
bool feed_changes(MjpegClient& viewer, const cv::Mat& before, int pixels, std::chrono::milliseconds timeout,
                  cv::Mat* seen = nullptr) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    auto part = viewer.next_part(2s);
    if (!part) continue;
    cv::Mat img = decode(*part);
    if (img.empty() || img.size() != before.size()) continue;
    if (changed_pixels(before, img) > pixels) {
      if (seen != nullptr) *seen = img;
      return true;
    }
  }
  return false;
}

cv::Mat first_picture(MjpegClient& viewer, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (auto part = viewer.next_part(2s)) {
      cv::Mat img = decode(*part);
      if (!img.empty()) return img;
    }
  }
  return {};
}

TEST(GnomeDesktop, StartUpNamesTheBackendAndTheFeedShowsAMovingClient) {
  WaylandRun run;
  SKIP_WITHOUT_DESKTOP(run);
  EXPECT_TRUE(run.server->wait_for_output("Screen capture: GNOME (PipeWire)\n", 5s)) << run.server->output();
  auto client = run.session.run({"weston-simple-shm"});

  MjpegClient viewer;
  ASSERT_EQ(viewer.head().status, 200);
  const cv::Mat first = first_picture(viewer, 10s);
  ASSERT_FALSE(first.empty()) << run.server->output();
  // The monitor's size, scaled by the feed's default 0.8.
  EXPECT_EQ(first.cols, WIDTH * 4 / 5);
  EXPECT_EQ(first.rows, HEIGHT * 4 / 5);
  // The client animates a 250 by 250 pixel picture: successive parts differ
  // there, several times over.
  cv::Mat before = first;
  int changes = 0;
  for (int i = 0; i < 3; ++i) {
    cv::Mat next;
    if (!feed_changes(viewer, before, 500, 5s, &next)) break;
    ++changes;
    before = next;
  }
  EXPECT_EQ(changes, 3) << run.server->output();
}

}  // namespace
}  // namespace vt::test
