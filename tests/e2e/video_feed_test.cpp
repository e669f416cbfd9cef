// /video_feed as a viewer sees it: the framing, the picture size, the
// cursor marker, several viewers, and a viewer that stops reading.

#include "tests/e2e/server_fixture.h"
#include "tests/support/proc_status.h"
#include "tests/support/case_name.h"

#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

namespace vt::test {
namespace {

cv::Mat decode(const std::string& jpeg) {
  return cv::imdecode(cv::Mat(1, static_cast<int>(jpeg.size()), CV_8UC1, const_cast<char*>(jpeg.data())),
                      cv::IMREAD_COLOR);
}

// The next picture that the viewer is sent, decoded.
cv::Mat next_picture(MjpegClient& viewer) {
  auto part = viewer.next_part(5s);
  if (!part) return {};
  return decode(*part);
}

double brightness(const cv::Mat& img, int x, int y) {
  const auto px = img.at<cv::Vec3b>(y, x);
  return (px[0] + px[1] + px[2]) / 3.0;
}

struct SizeCase {
  int width, height;
  int want_width, want_height;
};

class FeedSize : public testing::TestWithParam<SizeCase> {};

TEST_P(FeedSize, PartsAreJpegsOfTheTruncatedScaledSize) {
  const auto c = GetParam();
  ServerRun run(c.width, c.height);
  ASSERT_TRUE(run.ready) << run.server->output();
  MjpegClient viewer;
  EXPECT_EQ(viewer.head().status, 200);
  EXPECT_EQ(viewer.head().headers.at("content-type"), "multipart/x-mixed-replace; boundary=frame");
  EXPECT_EQ(viewer.head().headers.count("content-length"), 0u);
  // A page of another site cannot show the screen in an <img>.
  EXPECT_EQ(viewer.head().headers.at("cross-origin-resource-policy"), "same-origin");
  for (int i = 0; i < 3; ++i) {
    // The pointer move makes a new frame each time.
    run.desktop.warp_pointer(10 + i, 10);
    const cv::Mat img = next_picture(viewer);
    ASSERT_FALSE(img.empty()) << "part " << i << " missing or not decodable";
    EXPECT_EQ(img.cols, c.want_width);
    EXPECT_EQ(img.rows, c.want_height);
  }
}

INSTANTIATE_TEST_SUITE_P(Screens, FeedSize,
                         testing::Values(SizeCase{1280, 720, 1024, 576}, SizeCase{683, 384, 546, 307},
                                         SizeCase{960, 720, 768, 576}, SizeCase{800, 600, 640, 480}),
    test::case_names([](const SizeCase& c) { return test::describe(c.width, "x", c.height); }));

TEST(Feed, MarkerFollowsThePointer) {
  ServerRun run(800, 600);
  ASSERT_TRUE(run.ready);
  run.desktop.fill(0, 0, 800, 600, 0, 0, 0);
  MjpegClient viewer;
  run.desktop.warp_pointer(400, 300);
  cv::Mat img;
  // Take a picture made after the move.
  for (int i = 0; i < 3; ++i) img = next_picture(viewer);
  ASSERT_FALSE(img.empty());
  // At scale 0.8 the disc of radius 5 at (400, 300) lands around (320, 240).
  EXPECT_GT(brightness(img, 320, 240), 200);
  EXPECT_LT(brightness(img, 330, 240), 40);
  EXPECT_LT(brightness(img, 100, 100), 40);

  run.desktop.warp_pointer(100, 500);
  for (int i = 0; i < 3; ++i) img = next_picture(viewer);
  EXPECT_GT(brightness(img, 80, 400), 200);
  EXPECT_LT(brightness(img, 320, 240), 40);

  // At the last pixel the disc is cut off by the edges but still drawn.
  run.desktop.warp_pointer(799, 599);
  for (int i = 0; i < 3; ++i) img = next_picture(viewer);
  EXPECT_GT(brightness(img, 638, 478), 150);
}

TEST(Feed, NoMarkerWhenThePointerIsOffTheCapturedMonitor) {
  ServerRun run(1280, 720);
  ASSERT_TRUE(run.ready);
  run.desktop.fill(0, 0, 1280, 720, 0, 0, 0);
  // Only the right half is the primary monitor; the pointer rests on the left.
  run.desktop.set_primary_monitor(640, 0, 640, 720);
  MjpegClient viewer;
  run.desktop.warp_pointer(200, 300);
  cv::Mat img;
  for (int i = 0; i < 3; ++i) img = next_picture(viewer);
  ASSERT_FALSE(img.empty());
  EXPECT_EQ(img.cols, 512);
  EXPECT_EQ(img.rows, 576);
  double max_value = 0;
  cv::minMaxLoc(img.reshape(1), nullptr, &max_value);
  EXPECT_LT(max_value, 60) << "a marker was drawn for a pointer on another monitor";

  // Moving onto the monitor brings the marker, in the monitor's coordinates.
  run.desktop.warp_pointer(640 + 100, 100);
  for (int i = 0; i < 3; ++i) img = next_picture(viewer);
  EXPECT_GT(brightness(img, 80, 80), 200);
}

TEST(Feed, ViewersShareTheScreenAndOneLeavingKeepsTheOther) {
  ServerRun run(640, 480);
  ASSERT_TRUE(run.ready);
  auto first = std::make_unique<MjpegClient>();
  MjpegClient second;
  ASSERT_TRUE(first->next_part().has_value());
  ASSERT_TRUE(second.next_part().has_value());
  first.reset();

  // After the first viewer left, every change still reaches the second.
  for (int i = 0; i < 5; ++i) {
    const int shade = 40 + 40 * i;
    run.desktop.fill(0, 0, 640, 480, shade, shade, shade);
    cv::Mat img;
    // Skip pictures made before the change.
    for (int tries = 0; tries < 20; ++tries) {
      img = next_picture(second);
      ASSERT_FALSE(img.empty()) << "second viewer starved after the first left";
      if (std::abs(brightness(img, 10, 10) - shade) < 12) break;
    }
    EXPECT_NEAR(brightness(img, 10, 10), shade, 12);
  }
}

TEST(Feed, IdleScreenStillSendsAboutOnePicturePerSecond) {
  ServerRun run(320, 240);
  ASSERT_TRUE(run.ready);
  MjpegClient viewer;
  ASSERT_TRUE(viewer.next_part().has_value());
  const auto start = std::chrono::steady_clock::now();
  int parts = 0;
  while (std::chrono::steady_clock::now() - start < 2500ms) {
    if (viewer.next_part(3s)) ++parts;
  }
  EXPECT_GE(parts, 1);
  EXPECT_LE(parts, 4);
}

TEST(Feed, StalledViewerDoesNotPileUpFrames) {
  ServerRun run(1280, 720);
  ASSERT_TRUE(run.ready);
  // A viewer that takes the answer head and then reads nothing more.
  MjpegClient stalled;
  MjpegClient watcher;
  cv::Mat noise(720, 1280, CV_8UC3);
  auto churn = [&](std::chrono::milliseconds how_long) {
    const auto end = std::chrono::steady_clock::now() + how_long;
    while (std::chrono::steady_clock::now() < end) {
      cv::randu(noise, 0, 255);  // incompressible: every part is large
      run.desktop.paint(noise(cv::Rect(0, 0, 1280, 120)), 0, 0);
      watcher.next_part(1s);
    }
  };
  churn(2s);
  const long before = resident_kib(run.server->pid());
  churn(4s);
  const long after = resident_kib(run.server->pid());
  ASSERT_GT(before, 0);
  // Queued frames would grow by the size of a part (hundreds of KiB) per frame.
  EXPECT_LT(after - before, 16 * 1024) << "server memory grew from " << before << " to " << after << " KiB";
  // And the watcher kept receiving while the stalled viewer blocked.
  EXPECT_TRUE(watcher.next_part(2s).has_value());
}

// Reads until a part shows the whole screen in `shade` (grey), or gives up.
std::optional<std::string> part_showing(MjpegClient& viewer, int shade) {
  for (int tries = 0; tries < 40; ++tries) {
    auto part = viewer.next_part(3s);
    if (!part) return std::nullopt;
    const cv::Mat img = decode(*part);
    if (!img.empty() && std::abs(brightness(img, 5, 5) - shade) < 12 &&
        std::abs(brightness(img, img.cols - 5, img.rows - 5) - shade) < 12) {
      return part;
    }
  }
  return std::nullopt;
}

// No server output may carry a sanitizer's report (the feed tests also run
// against a ThreadSanitizer build of the server).
void expect_no_sanitizer_report(const ServerRun& run) {
  const std::string out = run.server->output();
  EXPECT_EQ(out.find("ThreadSanitizer"), std::string::npos) << out;
  EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
}

class FeedViewers : public testing::TestWithParam<int> {};

TEST_P(FeedViewers, ReceiveByteIdenticalPartsForTheSameFrame) {
  const int count = GetParam();
  ServerRun run(800, 600);
  ASSERT_TRUE(run.ready);
  std::vector<std::unique_ptr<MjpegClient>> viewers;
  for (int i = 0; i < count; ++i) {
    viewers.push_back(std::make_unique<MjpegClient>());
    ASSERT_TRUE(viewers.back()->next_part().has_value()) << "viewer " << i;
  }
  for (const int shade : {60, 180}) {
    run.desktop.fill(0, 0, 800, 600, shade, shade, shade);
    run.desktop.sync();
    std::vector<std::string> parts;
    for (int i = 0; i < count; ++i) {
      auto part = part_showing(*viewers[i], shade);
      ASSERT_TRUE(part.has_value()) << "viewer " << i << " never showed shade " << shade;
      parts.push_back(*part);
    }
    for (int i = 1; i < count; ++i) {
      EXPECT_TRUE(parts[i] == parts[0]) << "viewer " << i << " got " << parts[i].size() << " bytes, viewer 0 "
                                        << parts[0].size();
    }
  }
  expect_no_sanitizer_report(run);
}

INSTANTIATE_TEST_SUITE_P(Counts, FeedViewers, testing::Values(2, 4),
                         [](const testing::TestParamInfo<int>& p) { return std::to_string(p.param) + "_viewers"; });

TEST(Feed, ViewerThatComesLaterSeesTheCurrentPicture) {
  ServerRun run(640, 480);
  ASSERT_TRUE(run.ready);
  MjpegClient watcher;
  run.desktop.fill(0, 0, 640, 480, 20, 20, 20);
  ASSERT_TRUE(part_showing(watcher, 20).has_value());
  run.desktop.fill(0, 0, 640, 480, 230, 230, 230);
  ASSERT_TRUE(part_showing(watcher, 230).has_value());
  // The newcomer's very first part already shows the screen as it is now.
  MjpegClient later;
  const cv::Mat first = next_picture(later);
  ASSERT_FALSE(first.empty());
  EXPECT_NEAR(brightness(first, 10, 10), 230, 12);
  expect_no_sanitizer_report(run);
}

TEST(Feed, NewViewerAfterAllLeftDoesNotGetTheOldScreen) {
  ServerRun run(640, 480);
  ASSERT_TRUE(run.ready);
  {
    MjpegClient first;
    run.desktop.fill(0, 0, 640, 480, 20, 20, 20);
    ASSERT_TRUE(part_showing(first, 20).has_value());
  }
  // Nobody watches while the screen changes.
  std::this_thread::sleep_for(300ms);
  run.desktop.fill(0, 0, 640, 480, 230, 230, 230);
  run.desktop.sync();
  MjpegClient second;
  const cv::Mat img = next_picture(second);
  ASSERT_FALSE(img.empty());
  EXPECT_NEAR(brightness(img, 10, 10), 230, 12) << "the new viewer was shown the screen of before";
}

TEST(Feed, ViewersJoiningAndLeavingKeepEveryViewerFed) {
  ServerRun run(640, 480);
  ASSERT_TRUE(run.ready);
  std::atomic<bool> stop{false};
  std::atomic<int> starved{0};
  std::atomic<int> sessions{0};
  // The pointer moves all along, so that every feed has new frames.
  std::thread mover([&] {
    XDesktop desk(run.xvfb.display());
    for (int i = 0; !stop; ++i) {
      desk.warp_pointer(100 + i % 400, 200);
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<std::thread> viewers;
  for (int v = 0; v < 4; ++v) {
    viewers.emplace_back([&, v] {
      const auto end = std::chrono::steady_clock::now() + 3s;
      while (std::chrono::steady_clock::now() < end) {
        // Every viewer leaves now and then, often all at once: the grabber
        // stops and starts under the others' feet.
        MjpegClient viewer;
        for (int p = 0; p < 2 + v; ++p) {
          if (!viewer.next_part(3s)) ++starved;
        }
        ++sessions;
      }
    });
  }
  for (auto& t : viewers) t.join();
  stop = true;
  mover.join();
  EXPECT_EQ(starved.load(), 0) << "parts that never came, over " << sessions.load() << " viewer sessions";
  EXPECT_GT(sessions.load(), 8);
  MjpegClient last;
  EXPECT_TRUE(last.next_part().has_value());
  ASSERT_TRUE(run.server->running());
  expect_no_sanitizer_report(run);
}

TEST(Feed, TwentyStalledViewersCostAtMostAPartEach) {
  ServerRun run(1280, 720);
  ASSERT_TRUE(run.ready);
  MjpegClient watcher;
  cv::Mat noise(120, 1280, CV_8UC3);
  std::size_t largest_part = 0;
  auto churn = [&](std::chrono::milliseconds how_long) {
    const auto end = std::chrono::steady_clock::now() + how_long;
    int got = 0;
    while (std::chrono::steady_clock::now() < end) {
      cv::randu(noise, 0, 255);  // incompressible: every part is large
      run.desktop.paint(noise, 0, 0);
      if (auto part = watcher.next_part(1s)) {
        ++got;
        largest_part = std::max(largest_part, part->size());
      }
    }
    return got;
  };
  churn(2s);
  const long before = resident_kib(run.server->pid());
  ASSERT_GT(before, 0);
  std::vector<std::unique_ptr<MjpegClient>> stalled;
  for (int i = 0; i < 20; ++i) stalled.push_back(std::make_unique<MjpegClient>());
  const int watched = churn(4s);
  const long after = resident_kib(run.server->pid());
  EXPECT_GT(watched, 0);
  // Each stalled viewer may hold one part; its unsent data is the kernel's.
  const long allowed = static_cast<long>(20 * (largest_part + 64 * 1024) / 1024) + 8 * 1024;
  EXPECT_LT(after - before, allowed) << "server memory grew from " << before << " to " << after << " KiB with parts of "
                                     << largest_part << " bytes";
  EXPECT_TRUE(watcher.next_part(2s).has_value());
  expect_no_sanitizer_report(run);
}

TEST(Feed, ViewerThatTakesNothingFor30SecondsIsDropped) {
  ServerRun run(1280, 720);
  ASSERT_TRUE(run.ready);
  MjpegClient stalled;
  MjpegClient watcher;
  cv::Mat noise(240, 1280, CV_8UC3);
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 33s) {
    cv::randu(noise, 0, 255);
    run.desktop.paint(noise, 0, 0);
    ASSERT_TRUE(watcher.next_part(2s).has_value()) << "the watcher starved beside a stalled viewer";
    std::this_thread::sleep_for(20ms);
  }
  // What the kernel still held reaches the stalled viewer, then the end.
  EXPECT_TRUE(stalled.ended(10s)) << "a viewer that took nothing for 33 s is still served";
  EXPECT_TRUE(watcher.next_part(2s).has_value());
}

}  // namespace
}  // namespace vt::test

namespace vt::test {
namespace {

TEST(Feed, FollowsAChangeOfThePrimaryMonitor) {
  ServerRun run(1280, 720);
  ASSERT_TRUE(run.ready);
  MjpegClient viewer;
  cv::Mat img = next_picture(viewer);
  ASSERT_EQ(img.cols, 1024);
  ASSERT_EQ(img.rows, 576);
  // A resolution change, as on a desktop whose user picks a smaller mode.
  if (!run.desktop.set_screen_size(640, 720)) {
    GTEST_SKIP() << "this X server ignores RandR screen size changes";
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (int i = 0; std::chrono::steady_clock::now() < deadline && img.cols != 512; ++i) {
    run.desktop.warp_pointer(100 + i % 50, 100);
    img = next_picture(viewer);
    ASSERT_FALSE(img.empty()) << "the feed stopped after the change\n" << run.server->output();
  }
  EXPECT_EQ(img.cols, 512);
  EXPECT_EQ(img.rows, 576);
}

}  // namespace
}  // namespace vt::test
