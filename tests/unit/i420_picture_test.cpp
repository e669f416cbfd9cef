// The picture the H.264 streams of one size share: kept from frame to frame
// and made again only where the frame's tiles changed, it must come out as
// the same picture made whole from the same frame, pointer marker included.

#include "server/feed/i420_picture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace vt::server {
namespace {

constexpr int TILE = 64;

// A screen of noise that the test draws on, and its frames as the grabber
// gives them: with the signature of every tile, which here simply counts the
// tile's drawings.
class Screen {
 public:
  Screen(int w, int h) : w_(w), h_(h), stride_(static_cast<std::size_t>(w) * 4 + 32), pixels_(stride_ * h) {
    for (auto& p : pixels_) p = static_cast<std::uint8_t>(random_());
    tiles_.assign(static_cast<std::size_t>(tiles_x()) * tiles_y(), 1);
  }

  // New noise over [x, x + w) × [y, y + h).
  void draw(int x, int y, int w, int h) {
    for (int r = y; r < y + h; ++r) {
      for (int c = x; c < x + w; ++c) {
        for (int k = 0; k < 4; ++k) pixels_[r * stride_ + c * 4 + k] = static_cast<std::uint8_t>(random_());
      }
    }
    for (int ty = y / TILE; ty <= (y + h - 1) / TILE; ++ty) {
      for (int tx = x / TILE; tx <= (x + w - 1) / TILE; ++tx) ++tiles_[static_cast<std::size_t>(ty) * tiles_x() + tx];
    }
    ++content_;
    signatures_.reset();
  }
  // A random rectangle anywhere, of at most `most` pixels a side.
  void draw_somewhere(int most) {
    const int w = 1 + static_cast<int>(random_() % std::min(most, w_));
    const int h = 1 + static_cast<int>(random_() % std::min(most, h_));
    draw(static_cast<int>(random_() % (w_ - w + 1)), static_cast<int>(random_() % (h_ - h + 1)), w, h);
  }

  // The frame as it is now; `signed_tiles` false gives one without signatures.
  platform::FramePtr frame(bool pointer_known, int px, int py, bool signed_tiles = true) {
    auto f = std::make_shared<platform::Frame>();
    f->width = w_;
    f->height = h_;
    f->stride = stride_;
    f->own_pixels(pixels_);
    f->seq = ++seq_;
    f->content = content_;
    f->pointer_known = pointer_known;
    f->pointer_x = px;
    f->pointer_y = py;
    if (signed_tiles) {
      // The same signatures again while nothing was drawn, as the grabber
      // hands out a still screen.
      if (!signatures_) signatures_ = std::make_shared<const std::vector<std::uint64_t>>(tiles_);
      f->tiles = signatures_;
      f->tile_size = TILE;
    }
    return f;
  }

  std::mt19937& random() { return random_; }

 private:
  int tiles_x() const { return (w_ + TILE - 1) / TILE; }
  int tiles_y() const { return (h_ + TILE - 1) / TILE; }

  int w_, h_;
  std::size_t stride_;
  std::vector<std::uint8_t> pixels_;
  std::vector<std::uint64_t> tiles_;
  std::shared_ptr<const std::vector<std::uint64_t>> signatures_;
  std::mt19937 random_{7};
  std::uint64_t seq_ = 0, content_ = 1;
};

// The first plane of `a` that differs from `b`'s, -1 when none does.
int differing_plane(const I420Picture& a, const I420Picture& b) {
  if (a.width() != b.width() || a.height() != b.height()) return 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t bytes = static_cast<std::size_t>(a.stride(i)) * (i == 0 ? a.height() : a.height() / 2);
    if (std::memcmp(a.plane(i), b.plane(i), bytes) != 0) return i;
  }
  return -1;
}

struct PictureCase {
  const char* name;
  int screen_w, screen_h;
  int w, h;  // the picture's
};

class KeptPicture : public testing::TestWithParam<PictureCase> {};

TEST_P(KeptPicture, PartsMadeAgainMatchThePictureMadeWhole) {
  const PictureCase& c = GetParam();
  Screen screen(c.screen_w, c.screen_h);
  I420Picture kept;
  WorkTeam team(3);
  std::size_t partial = 0;
  for (int step = 0; step < 24; ++step) {
    // Small drawings, a large one now and then, the pointer moving over it
    // all or gone, and now and then nothing new at all.
    if (step % 7 == 3) {
      screen.draw_somewhere(c.screen_w);
    } else if (step % 5 != 4) {
      for (int n = 0; n < 1 + step % 3; ++n) screen.draw_somewhere(80);
    }
    const bool pointer = step % 6 != 5;
    const int px = static_cast<int>(screen.random()() % c.screen_w), py = static_cast<int>(screen.random()() % c.screen_h);
    const auto frame = screen.frame(pointer, px, py);
    kept.update(*frame, c.w, c.h, step % 2 == 0 ? &team : nullptr);
    I420Picture whole;
    const auto unsigned_frame = screen.frame(pointer, px, py, false);
    whole.update(*unsigned_frame, c.w, c.h);
    EXPECT_EQ(whole.remade(), static_cast<std::size_t>(c.w) * c.h);
    ASSERT_EQ(differing_plane(kept, whole), -1) << "step " << step;
    if (kept.remade() < static_cast<std::size_t>(c.w) * c.h / 2) ++partial;
  }
  // Most frames changed a small part: those were made in part.
  EXPECT_GE(partial, 12u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeptPicture,
    testing::Values(PictureCase{"half", 1280, 720, 640, 360}, PictureCase{"scale_035", 1280, 720, 448, 252},
                    PictureCase{"scale_065", 1280, 720, 832, 468}, PictureCase{"scale_08", 1280, 720, 1024, 576},
                    PictureCase{"own_size", 1280, 720, 1280, 720},
                    PictureCase{"tiles_cut_at_the_edges", 1000, 562, 500, 280}),
    [](const testing::TestParamInfo<PictureCase>& p) { return std::string(p.param.name); });

TEST(KeptPicture, AFrameWithoutSignaturesOrOfAnotherSizeIsMadeWhole) {
  Screen screen(640, 480), other(800, 600);
  I420Picture kept;
  kept.update(*screen.frame(false, 0, 0), 320, 240);
  screen.draw(10, 10, 20, 20);
  kept.update(*screen.frame(false, 0, 0), 320, 240);
  EXPECT_LT(kept.remade(), 320u * 240 / 4);
  screen.draw(10, 10, 20, 20);
  kept.update(*screen.frame(false, 0, 0, false), 320, 240);
  EXPECT_EQ(kept.remade(), 320u * 240);
  kept.update(*other.frame(false, 0, 0), 320, 240);
  EXPECT_EQ(kept.remade(), 320u * 240);
  kept.update(*other.frame(false, 0, 0), 400, 300);
  EXPECT_EQ(kept.remade(), 400u * 300);
  // Nothing drawn, the pointer nowhere: nothing to make.
  kept.update(*other.frame(false, 0, 0), 400, 300);
  EXPECT_EQ(kept.remade(), 0u);
}

}  // namespace
}  // namespace vt::server
