#include "server/feed/i420_picture.h"

#include <libyuv/convert.h>
#include <libyuv/scale_argb.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <new>
#include <utility>

namespace vt::server {

namespace {

// The picture is made in bands of this many rows (even, so that each band
// makes whole rows of the chroma planes), each band a task of the team.
constexpr int BAND_ROWS = 16;
// Columns of a part made again start and end at multiples of this (or at the
// picture's edge): libyuv then scales a part exactly as it scales the whole
// picture there, with the same rows of its vector code.
constexpr int COLUMN_STEP = 8;

// Room for `size` bytes in `buffer`, without clearing it: every byte is
// written before it is read. Allocated anew only when the size changes, so
// that a smaller screen gives memory back.
std::uint8_t* room(std::unique_ptr<std::uint8_t[]>& buffer, std::size_t& have, std::size_t size) {
  if (have != size) {
    buffer.reset();
    have = 0;
    buffer.reset(new std::uint8_t[size]);
    have = size;
  }
  return buffer.get();
}

std::size_t i420_bytes(int width, int height) {
  const auto w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
  return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
}

// The columns [x0, x1) to make again in each band of rows, merged so that no
// two overlap: bands and their spans are then disjoint, and the team's
// threads never write the same pixels.
class Spans {
 public:
  Spans(int width, int height) : width_(width), bands_((height + BAND_ROWS - 1) / BAND_ROWS) {}

  // Adds [x0, x1) × [y0, y1) of the picture, widened to whole bands and to
  // the column step.
  void add(int x0, int y0, int x1, int y1) {
    x0 = std::clamp(x0, 0, width_) / COLUMN_STEP * COLUMN_STEP;
    x1 = std::clamp(x1, 0, width_);
    x1 = std::min(width_, (x1 + COLUMN_STEP - 1) / COLUMN_STEP * COLUMN_STEP);
    y0 = std::max(0, y0);
    y1 = std::min(static_cast<int>(bands_.size()) * BAND_ROWS, y1);
    if (x1 <= x0 || y1 <= y0) return;
    for (int b = y0 / BAND_ROWS; b <= (y1 - 1) / BAND_ROWS; ++b) bands_[static_cast<std::size_t>(b)].emplace_back(x0, x1);
  }
  void add_all() { add(0, 0, width_, static_cast<int>(bands_.size()) * BAND_ROWS); }

  // Merges each band's spans; returns the bands with something to make.
  std::vector<int> merge() {
    std::vector<int> busy;
    for (std::size_t b = 0; b < bands_.size(); ++b) {
      auto& spans = bands_[b];
      if (spans.empty()) continue;
      std::sort(spans.begin(), spans.end());
      std::size_t out = 0;
      for (std::size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].first <= spans[out].second) {
          spans[out].second = std::max(spans[out].second, spans[i].second);
        } else {
          spans[++out] = spans[i];
        }
      }
      spans.resize(out + 1);
      busy.push_back(static_cast<int>(b));
    }
    return busy;
  }
  const std::vector<std::pair<int, int>>& band(int b) const { return bands_[static_cast<std::size_t>(b)]; }

 private:
  int width_;
  std::vector<std::vector<std::pair<int, int>>> bands_;
};

}  // namespace

// The planes, and the frame scaled in BGRX that they are converted from
// (none when the picture is the frame's own size).
struct I420Picture::Planes {
  std::unique_ptr<std::uint8_t[]> i420;
  std::size_t i420_size = 0;
  std::unique_ptr<std::uint8_t[]> bgrx;
  std::size_t bgrx_size = 0;
};

I420Picture::I420Picture() = default;
I420Picture::~I420Picture() = default;

const std::uint8_t* I420Picture::plane(int i) const {
  if (!planes_) return nullptr;
  const std::uint8_t* y = planes_->i420.get();
  const std::size_t luma = static_cast<std::size_t>(width_) * height_;
  const std::size_t chroma = luma / 4;
  return i == 0 ? y : i == 1 ? y + luma : y + luma + chroma;
}

void I420Picture::release() {
  planes_.reset();
  width_ = height_ = 0;
  tiles_.reset();
}

void I420Picture::update(const platform::Frame& frame, int width, int height, WorkTeam* team) {
  const int w = width, h = height, sw = frame.width, sh = frame.height;
  const bool scaled = w != sw || h != sh;
  const bool whole = !planes_ || w != width_ || h != height_ || sw != source_width_ || sh != source_height_ ||
                     !frame.tiles || !tiles_ || frame.tile_size != tile_size_ || frame.tile_size <= 0 ||
                     frame.tiles->size() != tiles_->size();
  try {
    if (!planes_) planes_ = std::make_unique<Planes>();
    room(planes_->i420, planes_->i420_size, i420_bytes(w, h));
    if (scaled) {
      room(planes_->bgrx, planes_->bgrx_size, static_cast<std::size_t>(w) * h * 4);
    } else {
      planes_->bgrx.reset();
      planes_->bgrx_size = 0;
    }
  } catch (const std::bad_alloc&) {
    release();
    throw;
  }
  width_ = w;
  height_ = h;
  source_width_ = sw;
  source_height_ = sh;

  Spans spans(w, h);
  if (whole) {
    spans.add_all();
  } else {
    // The marker comes off where it was; then whatever changed is made again.
    if (!marked_.empty()) spans.add(marked_.x0, marked_.y0, marked_.x1, marked_.y1);
    if (frame.tiles != tiles_) {
      const int t = frame.tile_size, tx = (sw + t - 1) / t, ty = (sh + t - 1) / t;
      // A picture pixel takes in the frame's pixels around its own place:
      // a margin of a few pixels each way holds every one that a changed
      // pixel reaches, at any scale.
      const int mx = 2 + (w + sw - 1) / sw, my = 2 + (h + sh - 1) / sh;
      const auto& now = *frame.tiles;
      const auto& before = *tiles_;
      for (int y = 0; y < ty; ++y) {
        for (int x = 0; x < tx;) {
          const auto at = [&](int i) { return static_cast<std::size_t>(y) * tx + i; };
          if (now[at(x)] == before[at(x)]) {
            ++x;
            continue;
          }
          int end = x + 1;
          while (end < tx && now[at(end)] != before[at(end)]) ++end;
          const long long fx0 = static_cast<long long>(x) * t, fx1 = std::min<long long>(static_cast<long long>(end) * t, sw);
          const long long fy0 = static_cast<long long>(y) * t, fy1 = std::min<long long>(static_cast<long long>(y + 1) * t, sh);
          spans.add(static_cast<int>(fx0 * w / sw) - mx, static_cast<int>(fy0 * h / sh) - my,
                    static_cast<int>((fx1 * w + sw - 1) / sw) + mx, static_cast<int>((fy1 * h + sh - 1) / sh) + my);
          x = end;
        }
      }
    }
  }

  std::uint8_t* y_plane = planes_->i420.get();
  std::uint8_t* u_plane = y_plane + static_cast<std::size_t>(w) * h;
  std::uint8_t* v_plane = u_plane + static_cast<std::size_t>(w / 2) * (h / 2);
  std::uint8_t* bgrx = planes_->bgrx.get();
  const int cw = w / 2;
  const std::vector<int> bands = spans.merge();
  const auto make = [&](int index) {
    const int b = bands[static_cast<std::size_t>(index)];
    const int y0 = b * BAND_ROWS, rows = std::min(BAND_ROWS, h - y0);
    for (const auto& [x0, x1] : spans.band(b)) {
      const std::uint8_t* from = frame.pixels + static_cast<std::size_t>(y0) * frame.stride + static_cast<std::size_t>(x0) * 4;
      int from_stride = static_cast<int>(frame.stride);
      if (scaled) {
        libyuv::ARGBScaleClip(frame.pixels, static_cast<int>(frame.stride), sw, sh, bgrx, w * 4, w, h, x0, y0, x1 - x0,
                              rows, libyuv::kFilterBilinear);
        from = bgrx + (static_cast<std::size_t>(y0) * w + x0) * 4;
        from_stride = w * 4;
      }
      libyuv::ARGBToI420(from, from_stride, y_plane + static_cast<std::size_t>(y0) * w + x0, w,
                         u_plane + static_cast<std::size_t>(y0 / 2) * cw + x0 / 2, cw,
                         v_plane + static_cast<std::size_t>(y0 / 2) * cw + x0 / 2, cw, x1 - x0, rows);
    }
  };
  if (team) {
    team->for_each(static_cast<int>(bands.size()), [&make](int i) { make(i); });
  } else {
    for (std::size_t i = 0; i < bands.size(); ++i) make(static_cast<int>(i));
  }
  remade_ = 0;
  for (const int b : bands) {
    const int rows = std::min(BAND_ROWS, h - b * BAND_ROWS);
    for (const auto& [x0, x1] : spans.band(b)) remade_ += static_cast<std::size_t>(x1 - x0) * rows;
  }

  tiles_ = frame.tiles;
  tile_size_ = frame.tile_size;
  seq_ = frame.seq;
  content_ = frame.content;
  const platform::Point cursor{frame.pointer_x, frame.pointer_y};
  marker_ = frame.pointer_known && marker_visible(cursor, sw, sh);
  pointer_x_ = frame.pointer_x;
  pointer_y_ = frame.pointer_y;
  marked_ = {};
  if (marker_) {
    try {
      const auto half = static_cast<std::size_t>(cw);
      draw_scaled_cursor_marker_i420(PictureView{w, h, static_cast<std::size_t>(w), 1, y_plane},
                                     PictureView{cw, h / 2, half, 1, u_plane}, PictureView{cw, h / 2, half, 1, v_plane},
                                     cursor, sw, sh);
      marked_ = scaled_marker_area(w, h, cursor, sw, sh);
    } catch (const cv::Exception&) {
      // Drawn or not, the picture goes on; what was drawn comes off next time.
      marked_ = scaled_marker_area(w, h, cursor, sw, sh);
    }
  }
}

}  // namespace vt::server
