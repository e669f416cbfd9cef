// The encoder of one stream setting and the hub that serves every feed from
// it, against a stand-in grabber: what the parts look like, who gets which
// part, and when a feed must end.

#include "server/feed/feed_encoder.h"
#include "server/feed/feed_hub.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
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
  FeedEncoder encoder{scale, quality};
  Rig() { cv::setNumThreads(1); }
};

cv::Mat decode(const FeedPart& part) {
  const auto jpeg = part.bytes->jpeg();
  return cv::imdecode(cv::Mat(1, static_cast<int>(jpeg.size()), CV_8UC1, const_cast<char*>(jpeg.data())),
                      cv::IMREAD_COLOR);
}

// The part of the newest frame after `last_seq`, as the hub takes it.
FeedPart take(Rig& rig, std::uint64_t last_seq) {
  const auto frame = rig.grabber.latest_frame(last_seq);
  if (!frame) {
    ADD_FAILURE() << "no frame came";
    return {};
  }
  const auto got = rig.encoder.encode(frame, std::chrono::steady_clock::now());
  EXPECT_EQ(got.outcome, FeedEncoder::Outcome::part);
  return got.part;
}

// Runs the hub's waits for `feeds` feeds (each one after the other on one
// event loop, as the server does) and gives what each got.
struct HubRig {
  StandInGrabber grabber;
  std::atomic<double> scale{0.8};
  std::atomic<int> quality{60};
  FeedHub hub{grabber, scale, quality};
  boost::asio::io_context io{1};

  // Each feed asks `asks` times in a row from `last_seq`, taking each part's seq as its next.
  std::vector<std::vector<FeedEncoder::Result>> run(const std::vector<std::optional<FeedSetting>>& settings,
                                                    std::uint64_t last_seq, int asks,
                                                    const std::function<void(int)>& between = {}) {
    std::vector<std::vector<FeedEncoder::Result>> got(settings.size());
    for (std::size_t i = 0; i < settings.size(); ++i) {
      boost::asio::co_spawn(io, [&, i]() -> boost::asio::awaitable<void> {
        auto use = hub.open(settings[i]);
        std::uint64_t last = last_seq;
        for (int a = 0; a < asks; ++a) {
          FeedEncoder::Result r;
          for (int tries = 0; tries < 50 && r.outcome == FeedEncoder::Outcome::no_frame; ++tries) {
            r = co_await hub.next(*use, last);
          }
          last = r.part.seq;
          got[i].push_back(r);
          if (between) between(a);
        }
      }, boost::asio::detached);
    }
    io.run();
    io.restart();
    return got;
  }
};

TEST(FeedEncoder, PartIsHeadJpegTailOfTheScaledFrameInItsColours) {
  Rig rig;
  rig.grabber.publish(800, 600, {30, 140, 220});  // orange-ish in BGR
  const FeedPart part = take(rig, 0);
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

TEST(FeedHub, FeedsAtOneSettingGetTheSameBytesFromOneEncode) {
  HubRig rig;
  rig.grabber.publish(640, 480, {10, 200, 10});
  constexpr int feeds = 4;
  const auto got = rig.run(std::vector<std::optional<FeedSetting>>(feeds), 0, 1);
  for (int i = 0; i < feeds; ++i) {
    ASSERT_EQ(got[i][0].outcome, FeedEncoder::Outcome::part) << i;
    EXPECT_EQ(got[i][0].part.seq, got[0][0].part.seq);
    EXPECT_EQ(got[i][0].part.bytes, got[0][0].part.bytes) << "feed " << i << " got bytes of its own";
  }
  EXPECT_EQ(decode(got[0][0].part).cols, 640 * 8 / 10);
  EXPECT_EQ(rig.hub.encoders(), 0) << "an encoder outlived its feeds";
}

TEST(FeedHub, EachSettingInUseHasItsOwnEncode) {
  HubRig rig;
  rig.grabber.publish(800, 600, {200, 10, 10});
  const auto got = rig.run({FeedSetting{0.5, 40}, FeedSetting{1.0, 80}, FeedSetting{0.5, 40}, std::nullopt}, 0, 1);
  EXPECT_EQ(decode(got[0][0].part).cols, 400);
  EXPECT_EQ(decode(got[1][0].part).cols, 800);
  EXPECT_EQ(decode(got[3][0].part).cols, 640);  // the global settings
  EXPECT_EQ(got[0][0].part.bytes, got[2][0].part.bytes);
  EXPECT_EQ(got[0][0].part.seq, got[1][0].part.seq);
}

TEST(FeedHub, AFeedThatHadAPartGetsTheNextFrame) {
  HubRig rig;
  const auto first = rig.grabber.publish(320, 240, {0, 0, 0});
  platform::FramePtr second;
  // The second ask waits on the event loop until a frame after the first is published.
  std::thread later([&] {
    std::this_thread::sleep_for(30ms);
    second = rig.grabber.publish(320, 240, {250, 250, 250});
  });
  const auto got = rig.run({std::nullopt}, 0, 2);
  later.join();
  EXPECT_EQ(got[0][0].part.seq, first->seq);
  EXPECT_EQ(got[0][1].part.seq, second->seq);
  EXPECT_GT(decode(got[0][1].part).at<cv::Vec3b>(5, 5)[0], 240);
}

TEST(FeedHub, AFeedThatAsksAfterAnotherTookAFrameStillGetsThatFrame) {
  // A paced feed asks again only once its part has gone; a change that the
  // others took meanwhile is its next part too, not the frame after it (on a
  // still screen a second later).
  HubRig rig;
  rig.grabber.publish(320, 240, {0, 0, 0});
  std::uint64_t change_seq = 0;
  FeedEncoder::Result busy_first, busy_change, paced_first, paced_change;
  boost::asio::co_spawn(rig.io, [&]() -> boost::asio::awaitable<void> {
    auto paced = rig.hub.open(std::nullopt);
    auto busy = rig.hub.open(FeedSetting{0.5, 40});
    paced_first = co_await rig.hub.next(*paced, 0);
    busy_first = co_await rig.hub.next(*busy, 0);
    change_seq = rig.grabber.publish(320, 240, {250, 250, 250})->seq;
    busy_change = co_await rig.hub.next(*busy, busy_first.part.seq);
    paced_change = co_await rig.hub.next(*paced, paced_first.part.seq);
  }, boost::asio::detached);
  rig.io.run();
  ASSERT_EQ(busy_change.outcome, FeedEncoder::Outcome::part);
  ASSERT_EQ(busy_change.part.seq, change_seq);
  ASSERT_EQ(paced_change.outcome, FeedEncoder::Outcome::part) << "the paced feed missed the change";
  EXPECT_EQ(paced_change.part.seq, change_seq);
  EXPECT_GT(decode(paced_change.part).at<cv::Vec3b>(5, 5)[0], 240);
}

TEST(FeedHub, NewFeedStartsWithTheCurrentPicture) {
  HubRig rig;
  rig.grabber.publish(320, 240, {0, 0, 0});
  const auto first = rig.run({std::nullopt}, 0, 1);
  const auto later = rig.grabber.publish(320, 240, {250, 250, 250});
  const auto fresh = rig.run({std::nullopt}, 0, 1);
  EXPECT_EQ(fresh[0][0].part.seq, later->seq);
  EXPECT_GT(decode(fresh[0][0].part).at<cv::Vec3b>(5, 5)[0], 240);
  EXPECT_LT(decode(first[0][0].part).at<cv::Vec3b>(5, 5)[0], 10);
}

TEST(FeedHub, NothingToGiveWithoutAFrame) {
  HubRig rig;
  const auto got = rig.run({std::nullopt}, 0, 1);
  EXPECT_EQ(got[0][0].outcome, FeedEncoder::Outcome::no_frame);
  EXPECT_GT(rig.grabber.asked(), 0);
}

TEST(FeedEncoder, UnchangedRepublishedScreenGivesTheSamePart) {
  Rig rig;
  rig.grabber.publish(320, 240, {90, 90, 90}, true, 100, 100);
  const FeedPart first = take(rig, 0);
  rig.grabber.publish(320, 240, {90, 90, 90}, true, 100, 100, /*same_content=*/true);
  const FeedPart again = take(rig, first.seq);
  EXPECT_GT(again.seq, first.seq);
  EXPECT_EQ(again.bytes, first.bytes);
  // The pointer moved: a new picture even though the screen did not change.
  rig.grabber.publish(320, 240, {90, 90, 90}, true, 200, 100, true);
  const FeedPart moved = take(rig, again.seq);
  EXPECT_NE(moved.bytes->bytes, first.bytes->bytes);
}

TEST(FeedEncoder, MarkerAtTheFramesPointerOnlyInsideTheFrame) {
  Rig rig;
  rig.grabber.publish(800, 600, {0, 0, 0}, true, 400, 300);
  cv::Mat img = decode(take(rig, 0));
  EXPECT_GT(img.at<cv::Vec3b>(240, 320)[0], 200);  // (400, 300) × 0.8
  EXPECT_LT(img.at<cv::Vec3b>(240, 330)[0], 40);
  struct Off {
    bool known;
    int x, y;
  };
  for (const Off off : {Off{true, 800, 300}, Off{true, -1, 300}, Off{true, 400, 600}, Off{false, 400, 300}}) {
    rig.grabber.publish(800, 600, {0, 0, 0}, off.known, off.x, off.y);
    img = decode(take(rig, 0));
    double max_value = 0;
    cv::minMaxLoc(img.reshape(1), nullptr, &max_value);
    EXPECT_LT(max_value, 60) << "marker drawn for " << off.known << " " << off.x << "," << off.y;
  }
}

TEST(FeedEncoder, SettingsApplyFromTheNextFrame) {
  Rig rig;
  rig.grabber.publish(800, 600, {120, 120, 120});
  const FeedPart at08 = take(rig, 0);
  EXPECT_EQ(decode(at08).cols, 640);
  rig.scale = 1.0;
  rig.grabber.publish(800, 600, {120, 120, 120});
  const FeedPart at1 = take(rig, at08.seq);
  EXPECT_EQ(decode(at1).cols, 800);
  EXPECT_EQ(decode(at1).rows, 600);
  // Far above 1 the picture is bounded to twice the monitor; the setting stays as sent.
  rig.scale = 30.0;
  rig.grabber.publish(800, 600, {120, 120, 120});
  const FeedPart at30 = take(rig, at1.seq);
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
    const FeedPart part = take(rig, last);
    last = part.seq;
    ASSERT_TRUE(part.bytes) << q;
    EXPECT_FALSE(decode(part).empty()) << q;
    if (q == 0) low_size = part.bytes->bytes.size();
    if (q == 250) high_size = part.bytes->bytes.size();
  }
  EXPECT_LT(low_size, high_size);
}

TEST(FeedHub, EachH264ViewerHasAStreamOfItsOwnThatAJoinerStartsWithAKeyFrame) {
  HubRig rig;
  rig.grabber.publish(640, 480, {0, 0, 0});
  std::vector<std::shared_ptr<const VideoFragment>> first, joiner;
  boost::asio::co_spawn(rig.io, [&]() -> boost::asio::awaitable<void> {
    auto use = rig.hub.open(FeedSetting{0.5, 40});
    rig.hub.to_h264(*use, 0.5, 1000);
    std::uint64_t last = 0;
    const auto take_into = [&](FeedHub::Use& u, std::vector<std::shared_ptr<const VideoFragment>>& into)
        -> boost::asio::awaitable<void> {
      FeedEncoder::Result r;
      for (int tries = 0; tries < 50 && r.outcome == FeedEncoder::Outcome::no_frame; ++tries) {
        r = co_await rig.hub.next(u, last);
      }
      last = r.part.seq;
      EXPECT_EQ(r.outcome, FeedEncoder::Outcome::part);
      into.push_back(r.part.fragment);
    };
    for (int i = 0; i < 4; ++i) {
      co_await take_into(*use, first);
      rig.grabber.publish(640, 480, {0, 0, static_cast<unsigned char>(40 * i)});
    }
    auto other = rig.hub.open(FeedSetting{0.5, 40});
    rig.hub.to_h264(*other, 0.5, 1000);
    EXPECT_EQ(rig.hub.encoders(), 2) << "H.264 viewers shared an encoder";
    const std::uint64_t seen = last;
    last = 0;
    co_await take_into(*other, joiner);
    last = seen;
    rig.grabber.publish(640, 480, {0, 200, 0});
    co_await take_into(*use, first);
  }, boost::asio::detached);
  rig.io.run();
  ASSERT_EQ(first.size(), 5u);
  ASSERT_EQ(joiner.size(), 1u);
  for (const auto& f : first) ASSERT_TRUE(f);
  ASSERT_TRUE(joiner[0]);
  EXPECT_TRUE(first[0]->key);
  for (std::size_t i = 1; i < first.size(); ++i) EXPECT_FALSE(first[i]->key) << i;
  EXPECT_TRUE(joiner[0]->key);
  EXPECT_NE(joiner[0]->init, first[0]->init);
  EXPECT_EQ(rig.hub.encoders(), 0);
}

// H.264 streams at one picture size share the hub's picture of each frame,
// whatever their bitrates; a stream whose link changes its size moves to the
// picture of its new size, and the others' streams go on as before.
struct SharedPictureCase {
  const char* name;
  std::vector<double> scales;  // of the streams, at first
  std::vector<PictureSize> pictures;  // the hub keeps for them
  int changed;  // the stream whose link changes
  double new_scale;
  int new_kbps;
  std::vector<PictureSize> pictures_after;
};

class SharedPicture : public testing::TestWithParam<SharedPictureCase> {};

TEST_P(SharedPicture, StreamsAtOneSizeShareOnePictureAndAMovedStreamTakesItsNewSize) {
  const SharedPictureCase& c = GetParam();
  HubRig rig;
  rig.grabber.publish(640, 480, {10, 20, 30});
  const auto sorted = [](std::vector<PictureSize> sizes) {
    std::sort(sizes.begin(), sizes.end(),
              [](const PictureSize& a, const PictureSize& b) { return a.width * 10000 + a.height < b.width * 10000 + b.height; });
    std::vector<std::pair<int, int>> out;
    for (const auto& s : sizes) out.emplace_back(s.width, s.height);
    return out;
  };
  std::vector<std::vector<std::shared_ptr<const VideoFragment>>> got(c.scales.size());
  boost::asio::co_spawn(rig.io, [&]() -> boost::asio::awaitable<void> {
    std::vector<FeedHub::Use> uses;
    std::vector<std::uint64_t> last(c.scales.size(), 0);
    for (const double scale : c.scales) {
      uses.push_back(*rig.hub.open(FeedSetting{0.5, 40}));
      rig.hub.to_h264(uses.back(), scale, 1000);
    }
    // Each stream in turn takes the part of a frame of its own.
    const auto round = [&](unsigned char shade) -> boost::asio::awaitable<void> {
      for (std::size_t i = 0; i < uses.size(); ++i) {
        rig.grabber.publish(640, 480, {shade, static_cast<unsigned char>(shade + i), shade});
        FeedEncoder::Result r;
        for (int tries = 0; tries < 50 && r.outcome == FeedEncoder::Outcome::no_frame; ++tries) {
          r = co_await rig.hub.next(uses[i], last[i]);
        }
        EXPECT_EQ(r.outcome, FeedEncoder::Outcome::part) << "stream " << i;
        last[i] = r.part.seq;
        got[i].push_back(r.part.fragment);
      }
    };
    for (int n = 0; n < 2; ++n) co_await round(static_cast<unsigned char>(60 + 40 * n));
    EXPECT_EQ(sorted(rig.hub.h264_pictures()), sorted(c.pictures)) << "before the change";
    rig.hub.tune_h264(uses[static_cast<std::size_t>(c.changed)], c.new_scale, c.new_kbps);
    for (int n = 0; n < 2; ++n) co_await round(static_cast<unsigned char>(160 + 40 * n));
    EXPECT_EQ(sorted(rig.hub.h264_pictures()), sorted(c.pictures_after)) << "after the change";
  }, boost::asio::detached);
  rig.io.run();
  const auto size_at = [](double scale) { return static_cast<int>(640 * scale) & ~1; };
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].size(), 4u) << "stream " << i;
    for (std::size_t k = 0; k < got[i].size(); ++k) {
      ASSERT_TRUE(got[i][k]) << "stream " << i << ", part " << k;
      const bool moved = static_cast<int>(i) == c.changed && k >= 2;
      EXPECT_EQ(got[i][k]->width, size_at(moved ? c.new_scale : c.scales[i])) << "stream " << i << ", part " << k;
      // Only a stream's start and a new size of its own make a key frame.
      const bool new_size = moved && k == 2 && c.new_scale != c.scales[i];
      EXPECT_EQ(got[i][k]->key, k == 0 || new_size) << "stream " << i << ", part " << k;
    }
  }
  // The hub's thread lets them go when it hears that the last stream left.
  for (int i = 0; i < 100 && !rig.hub.h264_pictures().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(rig.hub.h264_pictures().empty()) << "pictures kept after the last stream";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SharedPicture,
    testing::Values(
        SharedPictureCase{"one_size_a_new_bitrate", {0.5, 0.5}, {{320, 240}}, 1, 0.5, 4000, {{320, 240}}},
        SharedPictureCase{"one_size_then_two", {0.5, 0.5}, {{320, 240}}, 1, 0.35, 500, {{320, 240}, {224, 168}}},
        SharedPictureCase{"two_sizes_then_one", {0.5, 0.35}, {{320, 240}, {224, 168}}, 1, 0.5, 1400, {{320, 240}}},
        SharedPictureCase{"a_size_left_behind", {0.8, 0.35}, {{512, 384}, {224, 168}}, 0, 0.5, 1000,
                          {{320, 240}, {224, 168}}},
        SharedPictureCase{"three_streams_two_at_one_size", {0.5, 0.8, 0.5}, {{320, 240}, {512, 384}}, 0, 0.8, 2800,
                          {{320, 240}, {512, 384}}}),
    [](const testing::TestParamInfo<SharedPictureCase>& p) { return std::string(p.param.name); });

struct BadScale {
  const char* name;
  double scale;
};

class EncoderBadScale : public testing::TestWithParam<BadScale> {};

TEST_P(EncoderBadScale, EveryFeedIsToldToEnd) {
  Rig rig;
  rig.scale = GetParam().scale;
  const auto frame = rig.grabber.publish(800, 600, {1, 2, 3});
  for (int feed = 0; feed < 2; ++feed) {
    EXPECT_EQ(rig.encoder.encode(frame, std::chrono::steady_clock::now()).outcome, FeedEncoder::Outcome::failed)
        << "feed " << feed;
  }
  HubRig hub_rig;
  hub_rig.scale = GetParam().scale;
  hub_rig.grabber.publish(800, 600, {1, 2, 3});
  const auto got = hub_rig.run({std::nullopt, std::nullopt}, 0, 1);
  for (const auto& feed : got) EXPECT_EQ(feed[0].outcome, FeedEncoder::Outcome::failed);
}

INSTANTIATE_TEST_SUITE_P(Table, EncoderBadScale,
                         testing::Values(BadScale{"zero", 0.0}, BadScale{"negative", -1.0},
                                         BadScale{"too_small", 0.0001},
                                         BadScale{"infinite", std::numeric_limits<double>::infinity()},
                                         BadScale{"nan", std::numeric_limits<double>::quiet_NaN()}),
                         [](const testing::TestParamInfo<BadScale>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace vt::server
