#include "server/feed/frame_qp.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vt::server {

namespace {

// Even a picture without any change costs its frame's headers and the runs
// of skipped blocks: the measure never counts as less than this.
constexpr double MEASURE_FLOOR = 0.05;
// A frame aims at this much of the room in the buffer at most, since its
// size is a guess until it is made.
constexpr double ROOM_SHARE = 0.8;
// A key frame may aim at this many frames' average share (the buffer's
// room permitting): it has to draw the whole picture.
constexpr double KEY_SHARES = 4;
// How much of its factor each kind learns from one frame's size.
constexpr double LEARN = 0.5;

}  // namespace

void FrameQp::set_budget(double average, double most) {
  average_ = std::max(1.0, average);
  most_ = std::max(average_, most);
}

double FrameQp::activity(bool key, const PictureMeasure& picture) {
  return std::max(1.0, picture.pixels) * ((key ? picture.detail : picture.change) + MEASURE_FLOOR);
}

int FrameQp::choose(bool key, const PictureMeasure& picture) {
  // The buffer drains one average share a frame.
  fullness_ = std::max(0.0, fullness_ - average_);
  const double room = std::max(most_ - fullness_, 0.1 * most_);
  const double aim = std::min(key ? KEY_SHARES * average_ : average_, ROOM_SHARE * room);
  const Model& model = key ? key_ : follow_;
  const double act = activity(key, picture);
  // bytes = 2^(log_factor) × activity × 2^(-qp/6)
  double qp = 6 * (model.log_factor + std::log2(act) - std::log2(aim));
  int chosen = static_cast<int>(std::ceil(qp));
  // Quality rises gradually; a key frame starts afresh.
  if (!key && last_qp_ >= 0) chosen = std::max(chosen, last_qp_ - MAX_FALL);
  chosen = std::clamp(chosen, MIN_QP, MAX_QP);
  pending_ = true;
  pending_key_ = key;
  pending_qp_ = chosen;
  pending_activity_ = act;
  last_qp_ = chosen;
  return chosen;
}

void FrameQp::produced(std::size_t bytes) {
  if (!pending_) return;
  pending_ = false;
  fullness_ += static_cast<double>(bytes);
  Model& model = pending_key_ ? key_ : follow_;
  const double seen = std::log2(std::max<double>(1, static_cast<double>(bytes))) - std::log2(pending_activity_) +
                      pending_qp_ / 6.0;
  // At the quantiser's bounds sizes stop following it (a frame at the
  // coarsest still costs its blocks' modes and motion): a frame there says
  // nothing, but for one at the finest that came out larger than guessed.
  if (pending_qp_ == MAX_QP && model.learnt) return;
  const bool bounded = pending_qp_ == MIN_QP || pending_qp_ == MAX_QP;
  if (!model.learnt) {
    model.log_factor = seen;
    model.learnt = !bounded;
  } else if (!bounded || seen > model.log_factor) {
    model.log_factor += LEARN * (seen - model.log_factor);
  }
}

std::size_t FrameQp::sketch_size(int w, int h) {
  return static_cast<std::size_t>((w + SAMPLE_STEP - 1) / SAMPLE_STEP) *
         static_cast<std::size_t>((h + SAMPLE_STEP - 1) / SAMPLE_STEP);
}

PictureMeasure FrameQp::measure(const std::uint8_t* luma, int w, int h, std::ptrdiff_t stride, std::uint8_t* sketch,
                                std::size_t sketch_size, bool sketch_valid) {
  PictureMeasure m;
  m.pixels = static_cast<double>(w) * h;
  if (w < 2 || h < 2 || sketch_size < FrameQp::sketch_size(w, h)) return m;
  std::uint64_t change = 0, detail = 0, samples = 0;
  std::uint8_t* to = sketch;
  for (int y = 0; y < h; y += SAMPLE_STEP) {
    const std::uint8_t* row = luma + stride * y;
    const std::uint8_t* below = y + 1 < h ? row + stride : row - stride;
    for (int x = 0; x < w; x += SAMPLE_STEP, ++to) {
      const int p = row[x];
      const int right = x + 1 < w ? row[x + 1] : row[x - 1];
      detail += static_cast<unsigned>(std::abs(p - right) + std::abs(p - below[x]));
      if (sketch_valid) change += static_cast<unsigned>(std::abs(p - *to));
      *to = static_cast<std::uint8_t>(p);
      ++samples;
    }
  }
  const double n = static_cast<double>(std::max<std::uint64_t>(1, samples));
  m.detail = static_cast<double>(detail) / n;
  // Without a sketch before, everything counts as changed.
  m.change = sketch_valid ? static_cast<double>(change) / n : m.detail;
  return m;
}

}  // namespace vt::server
