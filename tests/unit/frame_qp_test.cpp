// The H.264 stream's own rate control: the quantiser of each frame from a
// measure of the picture and the sizes of the frames before, against an
// encoder whose sizes follow the usual law (halving every 6 steps of the
// quantiser, growing with the change), at a factor the control has to learn.

#include "server/feed/frame_qp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace vt::server {
namespace {

constexpr double PIXELS = 1536.0 * 864;

// What a frame of `change` (or `detail` for a key frame) costs at `qp`:
// factors unlike the control's first guesses, and a floor for the headers.
double encoded_bytes(bool key, double measure, int qp) {
  const double factor = key ? std::exp2(-2.2) : std::exp2(-3.3);
  return 60 + factor * PIXELS * (measure + 0.05) * std::exp2(-qp / 6.0);
}

// A stretch of frames alike: `frames` of them at `change`, the first a key
// frame of `detail` when `key`, at a budget of `kbps` from its start.
struct Stretch {
  int frames;
  double change;
  bool key = false;
  double detail = 8;
  int kbps = 0;  // 0: the budget stays
};

struct Frame {
  bool key;
  int qp;
  double bytes;
};

std::vector<Frame> run(const std::vector<Stretch>& stretches, int kbps, std::vector<double>* averages = nullptr,
                       std::vector<double>* mosts = nullptr) {
  FrameQp control;
  std::vector<Frame> out;
  bool first = true;
  for (const Stretch& s : stretches) {
    if (s.kbps) kbps = s.kbps;
    const double average = 0.6 * kbps * 1000 / 8 / 60, most = kbps * 1000.0 / 8 / 30;
    control.set_budget(average, most);
    for (int i = 0; i < s.frames; ++i) {
      const bool key = first || (s.key && i == 0);
      first = false;
      const PictureMeasure m{PIXELS, s.change, s.detail};
      const int qp = control.choose(key, m);
      const double bytes = encoded_bytes(key, key ? s.detail : s.change, qp);
      control.produced(static_cast<std::size_t>(bytes));
      out.push_back({key, qp, bytes});
      if (averages) averages->push_back(average);
      if (mosts) mosts->push_back(most);
    }
  }
  return out;
}

struct QpCase {
  const char* name;
  int kbps;
  std::vector<Stretch> stretches;
  int settled_from;  // frames from here on are within the average's band
};

class FrameQpTable : public testing::TestWithParam<QpCase> {};

TEST_P(FrameQpTable, NoFrameBeyondItsBufferAndTheAverageReachedWithinAFewFrames) {
  const QpCase& c = GetParam();
  std::vector<double> averages, mosts;
  const auto frames = run(c.stretches, c.kbps, &averages, &mosts);
  double fullness = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // The buffer the frame went into, drained by the average share a frame;
    // after a frame that could not be made small enough, the next has only
    // a little room.
    const bool overfull = fullness - averages[i] > mosts[i] * 0.9;
    fullness = std::max(0.0, fullness - averages[i]) + frames[i].bytes;
    // A frame at the coarsest quantiser is as small as the encoder makes it.
    if (frames[i].qp < FrameQp::MAX_QP) {
      EXPECT_LE(frames[i].bytes, mosts[i]) << "frame " << i << " at qp " << frames[i].qp;
      if (!overfull) {
        EXPECT_LE(fullness, mosts[i] * 1.05) << "frame " << i;
      }
    }
  }
  double sum = 0, average = 0;
  int counted = 0;
  for (std::size_t i = static_cast<std::size_t>(c.settled_from); i < frames.size(); ++i) {
    if (frames[i].key || frames[i].qp <= FrameQp::MIN_QP || frames[i].qp >= FrameQp::MAX_QP) continue;
    sum += frames[i].bytes;
    average += averages[i];
    ++counted;
  }
  if (counted > 0) {
    EXPECT_GT(sum, 0.6 * average);
    EXPECT_LT(sum, 1.2 * average);
  }
  // Quality rises a few steps a frame at most, but for a key frame.
  for (std::size_t i = 1; i < frames.size(); ++i) {
    if (!frames[i].key) {
      EXPECT_GE(frames[i].qp, frames[i - 1].qp - FrameQp::MAX_FALL) << "frame " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FrameQpTable,
    testing::Values(QpCase{"steadyBusyScreenAt6Mbit", 6000, {{60, 4}}, 10},
                    QpCase{"steadyBusyScreenAt1Mbit", 1000, {{60, 1}}, 10},
                    QpCase{"complexityStepsUpFourfold", 3000, {{30, 1}, {30, 4}}, 10},
                    QpCase{"complexityStepsDown", 3000, {{30, 6}, {30, 0.5}}, 40},
                    QpCase{"sceneChangeAsAKeyFrame", 3000, {{30, 2}, {30, 2, true, 12}}, 40},
                    QpCase{"sceneChangeWithoutAKeyFrame", 3000, {{30, 1}, {1, 30}, {29, 1}}, 40},
                    QpCase{"bitrateHalved", 6000, {{30, 3}, {30, 3, false, 8, 3000}}, 40},
                    QpCase{"bitrateDoubled", 3000, {{30, 3}, {30, 3, false, 8, 6000}}, 45}),
    [](const testing::TestParamInfo<QpCase>& p) { return std::string(p.param.name); });

TEST(FrameQp, AStillScreenSharpensStepByStepToTheFinestQuantiser) {
  const auto frames = run({{5, 3}, {40, 0}}, 3000);
  int reached = -1;
  for (std::size_t i = 5; i < frames.size(); ++i) {
    if (frames[i].qp == FrameQp::MIN_QP && reached < 0) reached = static_cast<int>(i);
  }
  ASSERT_GE(reached, 0) << "stayed at qp " << frames.back().qp;
  // Not in one frame: from the busy screen's quantiser a few steps at a time.
  EXPECT_GT(reached, 6);
  EXPECT_EQ(frames.back().qp, FrameQp::MIN_QP);
  for (std::size_t i = 5; i < frames.size(); ++i) EXPECT_LT(frames[i].bytes, 0.6 * 3000 * 1000 / 8 / 60);
}

// Pictures of w×h luma: a plain grey, or noise that `seed` makes anew.
std::vector<std::uint8_t> luma(int w, int h, unsigned seed) {
  std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * h, 128);
  if (seed == 0) return p;
  unsigned r = seed;
  for (auto& v : p) {
    r = r * 1664525u + 1013904223u;
    v = static_cast<std::uint8_t>(r >> 24);
  }
  return p;
}

TEST(FrameQp, MeasureSeesChangeSinceTheLastPictureAndDetail) {
  constexpr int W = 64, H = 48;
  std::vector<std::uint8_t> sketch(FrameQp::sketch_size(W, H));
  const auto grey = luma(W, H, 0), noise = luma(W, H, 7), other = luma(W, H, 9);
  // The first picture: all of it is new.
  auto m = FrameQp::measure(noise.data(), W, H, W, sketch.data(), sketch.size(), false);
  EXPECT_EQ(m.pixels, W * H);
  EXPECT_GT(m.detail, 40);
  EXPECT_EQ(m.change, m.detail);
  m = FrameQp::measure(noise.data(), W, H, W, sketch.data(), sketch.size(), true);
  EXPECT_EQ(m.change, 0);
  m = FrameQp::measure(other.data(), W, H, W, sketch.data(), sketch.size(), true);
  EXPECT_GT(m.change, 40);
  m = FrameQp::measure(grey.data(), W, H, W, sketch.data(), sketch.size(), true);
  EXPECT_EQ(m.detail, 0);
  EXPECT_GT(m.change, 20);
}

}  // namespace
}  // namespace vt::server
