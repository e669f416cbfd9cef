// The shared encoder behind every feed, against a stand-in grabber: what the
// parts look like, who gets which part, and when a feed must end.

#include "server/feed/feed_encoder.h"

#include <gtest/gtest.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace vt::server {
namespace {

using namespace std::chrono_literals;

// Hands out whatever frame the test published last, as the real grabber
// does: the newest one above `newer_than`, waiting briefly for it.
class StandInGrabber : public platform::ScreenGrabber {
 public:
  bool start(int) override { return true; }
  void stop() override {}
  platform::FramePtr latest_frame(std::uint64_t newer_than) override {
    std::unique_lock lock(mutex_);
    ++asked_;
    ready_.wait_for(lock, 20ms, [&] { return frame_ && frame_->seq > newer_than; });
    if (!frame_ || frame_->seq <= newer_than) return nullptr;
    return frame_;
  }

  // A w×h frame of one BGR colour, the pointer at (px, py) when known.
  platform::FramePtr publish(int w, int h, cv::Vec3b bgr, bool pointer_known = false, int px = 0, int py = 0,
                             bool same_content = false) {
    auto f = std::make_shared<platform::Frame>();
    f->width = w;
    f->height = h;
    f->stride = static_cast<std::size_t>(w) * 4 + 16;  // rows padded, as X may give them
    std::vector<std::uint8_t> pixels(f->stride * h, 0);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        auto* p = &pixels[y * f->stride + x * 4];
        p[0] = bgr[0];
        p[1] = bgr[1];
        p[2] = bgr[2];
        p[3] = 0x5a;  // the X byte carries nothing
      }
    }
    f->own_pixels(std::move(pixels));
    f->pointer_known = pointer_known;
    f->pointer_x = px;
    f->pointer_y = py;
    {
      std::lock_guard lock(mutex_);
      f->seq = ++seq_;
      if (!same_content) ++content_;
      f->content = content_;
      frame_ = f;
    }
    ready_.notify_all();
    return f;
  }

  int asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  platform::FramePtr frame_;
  std::uint64_t seq_ = 0;
  std::uint64_t content_ = 0;
  int asked_ = 0;
};

struct Rig {
  StandInGrabber grabber;
  std::atomic<double> scale{0.8};
  std::atomic<int> quality{60};
  FeedEncoder encoder{grabber, scale, quality};
  Rig() {
    cv::setNumThreads(1);  // as the server runs its encoder: on the worker pool, OpenCV on one thread
    encoder.attach();
  }
  ~Rig() { encoder.detach(); }
};

cv::Mat decode(const FeedPart& part) {
  const auto jpeg = part.bytes->jpeg();
  return cv::imdecode(cv::Mat(1, static_cast<int>(jpeg.size()), CV_8UC1, const_cast<char*>(jpeg.data())),
                      cv::IMREAD_COLOR);
}

FeedPart take(FeedEncoder& encoder, std::uint64_t last_seq) {
  for (int i = 0; i < 50; ++i) {
    auto got = encoder.next(last_seq);
    if (got.outcome == FeedEncoder::Outcome::part) return got.part;
    EXPECT_EQ(got.outcome, FeedEncoder::Outcome::no_frame);
  }
  ADD_FAILURE() << "no part came";
  return {};
}

TEST(FeedEncoder, PartIsHeadJpegTailOfTheScaledFrameInItsColours) {
  Rig rig;
  rig.grabber.publish(800, 600, {30, 140, 220});  // orange-ish in BGR
  const FeedPart part = take(rig.encoder, 0);
  ASSERT_TRUE(part.bytes);
  const std::string_view all(reinterpret_cast<const char*>(part.bytes->bytes.data()), part.bytes->bytes.size());
  EXPECT_TRUE(all.starts_with("--frame\r\nContent-Type: image/jpeg\r\n\r\n\xFF\xD8"));
  EXPECT_TRUE(all.ends_with("\xFF\xD9\r\n"));
  const cv::Mat img = decode(part);
  ASSERT_FALSE(img.empty());
  EXPECT_EQ(img.cols, 640);
  EXPECT_EQ(img.rows, 480);
  const auto px = img.at<cv::Vec3b>(240, 320);
  EXPECT_NEAR(px[0], 30, 6);
  EXPECT_NEAR(px[1], 140, 6);
  EXPECT_NEAR(px[2], 220, 6);
}

TEST(FeedEncoder, ConcurrentFeedsGetTheSameBytesFromOneEncode) {
  Rig rig;
  rig.grabber.publish(640, 480, {10, 200, 10});
  constexpr int feeds = 4;
  std::vector<FeedPart> got(feeds);
  std::vector<std::thread> threads;
  for (int i = 0; i < feeds; ++i) threads.emplace_back([&, i] { got[i] = take(rig.encoder, 0); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < feeds; ++i) {
    ASSERT_TRUE(got[i].bytes) << i;
    EXPECT_EQ(got[i].seq, got[0].seq);
    EXPECT_EQ(got[i].bytes->bytes, got[0].bytes->bytes) << "feed " << i;
  }
  // And one more feed that already had a part gets the next frame's.
  const auto second = rig.grabber.publish(640, 480, {200, 10, 10});
  const FeedPart next = take(rig.encoder, got[0].seq);
  EXPECT_EQ(next.seq, second->seq);
  EXPECT_NEAR(decode(next).at<cv::Vec3b>(10, 10)[0], 200, 6);
}

TEST(FeedEncoder, NewFeedStartsWithTheCurrentPicture) {
  Rig rig;
  rig.grabber.publish(320, 240, {0, 0, 0});
  const FeedPart first = take(rig.encoder, 0);
  const auto later = rig.grabber.publish(320, 240, {250, 250, 250});
  // A feed that comes now gets the frame that is current, not the part made before.
  const FeedPart fresh = take(rig.encoder, 0);
  EXPECT_EQ(fresh.seq, later->seq);
  EXPECT_GT(decode(fresh).at<cv::Vec3b>(5, 5)[0], 240);
  EXPECT_LT(decode(first).at<cv::Vec3b>(5, 5)[0], 10);
}

TEST(FeedEncoder, UnchangedRepublishedScreenGivesTheSamePart) {
  Rig rig;
  rig.grabber.publish(320, 240, {90, 90, 90}, true, 100, 100);
  const FeedPart first = take(rig.encoder, 0);
  rig.grabber.publish(320, 240, {90, 90, 90}, true, 100, 100, /*same_content=*/true);
  const FeedPart again = take(rig.encoder, first.seq);
  EXPECT_GT(again.seq, first.seq);
  EXPECT_EQ(again.bytes, first.bytes);
  // The pointer moved: a new picture even though the screen did not change.
  rig.grabber.publish(320, 240, {90, 90, 90}, true, 200, 100, true);
  const FeedPart moved = take(rig.encoder, again.seq);
  EXPECT_NE(moved.bytes->bytes, first.bytes->bytes);
}

TEST(FeedEncoder, MarkerAtTheFramesPointerOnlyInsideTheFrame) {
  Rig rig;
  rig.grabber.publish(800, 600, {0, 0, 0}, true, 400, 300);
  cv::Mat img = decode(take(rig.encoder, 0));
  EXPECT_GT(img.at<cv::Vec3b>(240, 320)[0], 200);  // (400, 300) × 0.8
  EXPECT_LT(img.at<cv::Vec3b>(240, 330)[0], 40);
  struct Off {
    bool known;
    int x, y;
  };
  for (const Off off : {Off{true, 800, 300}, Off{true, -1, 300}, Off{true, 400, 600}, Off{false, 400, 300}}) {
    rig.grabber.publish(800, 600, {0, 0, 0}, off.known, off.x, off.y);
    img = decode(take(rig.encoder, 0));
    double max_value = 0;
    cv::minMaxLoc(img.reshape(1), nullptr, &max_value);
    EXPECT_LT(max_value, 60) << "marker drawn for " << off.known << " " << off.x << "," << off.y;
  }
}

TEST(FeedEncoder, SettingsApplyFromTheNextFrame) {
  Rig rig;
  rig.grabber.publish(800, 600, {120, 120, 120});
  const FeedPart at08 = take(rig.encoder, 0);
  EXPECT_EQ(decode(at08).cols, 640);
  rig.scale = 1.0;
  rig.grabber.publish(800, 600, {120, 120, 120});
  const FeedPart at1 = take(rig.encoder, at08.seq);
  EXPECT_EQ(decode(at1).cols, 800);
  EXPECT_EQ(decode(at1).rows, 600);
  // Far above 1 the picture is bounded to twice the monitor; the setting stays as sent.
  rig.scale = 30.0;
  rig.grabber.publish(800, 600, {120, 120, 120});
  const FeedPart at30 = take(rig.encoder, at1.seq);
  EXPECT_EQ(decode(at30).cols, 1600);
  EXPECT_EQ(decode(at30).rows, 1200);
  EXPECT_EQ(rig.scale.load(), 30.0);
}

TEST(FeedEncoder, QualityOutsideTheRangeStillGivesAPicture) {
  Rig rig;
  std::uint64_t last = 0;
  std::size_t low_size = 0;
  std::size_t high_size = 0;
  cv::Mat noise(240, 320, CV_8UC3);
  for (const int q : {-5, 0, 100, 250}) {
    rig.quality = q;
    rig.grabber.publish(320, 240, {60, 120, 180});
    const FeedPart part = take(rig.encoder, last);
    last = part.seq;
    ASSERT_TRUE(part.bytes) << q;
    EXPECT_FALSE(decode(part).empty()) << q;
    if (q == 0) low_size = part.bytes->bytes.size();
    if (q == 250) high_size = part.bytes->bytes.size();
  }
  EXPECT_LT(low_size, high_size);
}

struct BadScale {
  const char* name;
  double scale;
};

class EncoderBadScale : public testing::TestWithParam<BadScale> {};

TEST_P(EncoderBadScale, EveryFeedIsToldToEnd) {
  Rig rig;
  rig.scale = GetParam().scale;
  rig.grabber.publish(800, 600, {1, 2, 3});
  for (int feed = 0; feed < 2; ++feed) {
    FeedEncoder::Result got;
    for (int i = 0; i < 50 && got.outcome == FeedEncoder::Outcome::no_frame; ++i) got = rig.encoder.next(0);
    EXPECT_EQ(got.outcome, FeedEncoder::Outcome::failed) << "feed " << feed;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, EncoderBadScale,
                         testing::Values(BadScale{"zero", 0.0}, BadScale{"negative", -1.0},
                                         BadScale{"too_small", 0.0001},
                                         BadScale{"infinite", std::numeric_limits<double>::infinity()},
                                         BadScale{"nan", std::numeric_limits<double>::quiet_NaN()}),
                         [](const testing::TestParamInfo<BadScale>& p) { return std::string(p.param.name); });

TEST(FeedEncoder, NothingToGiveWithoutAFrame) {
  Rig rig;
  EXPECT_EQ(rig.encoder.next(0).outcome, FeedEncoder::Outcome::no_frame);
  EXPECT_GT(rig.grabber.asked(), 0);
}

}  // namespace
}  // namespace vt::server
