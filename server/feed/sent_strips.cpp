#include "server/feed/sent_strips.h"

namespace vt::server {

bool SentStrips::same_cut(int width, int height, std::span<const JpegStrip> strips) const {
  if (width != width_ || height != height_ || strips.size() != held_.size()) return false;
  for (std::size_t i = 0; i < strips.size(); ++i) {
    if (strips[i].top != held_[i].top || strips[i].rows != held_[i].rows) return false;
  }
  return true;
}

std::vector<std::size_t> SentStrips::missing(int width, int height, std::span<const JpegStrip> strips) const {
  std::vector<std::size_t> out;
  const bool all = !same_cut(width, height, strips);
  for (std::size_t i = 0; i < strips.size(); ++i) {
    if (all || strips[i].signature != held_[i].signature) out.push_back(i);
  }
  return out;
}

void SentStrips::sent(int width, int height, std::span<const JpegStrip> strips, std::span<const std::size_t> sent) {
  if (!same_cut(width, height, strips)) {
    // A page sent part of a picture of a new cut holds nothing known of the rest.
    width_ = width;
    height_ = height;
    held_.assign(strips.size(), Held{});
    for (std::size_t i = 0; i < strips.size(); ++i) {
      held_[i].top = strips[i].top;
      held_[i].rows = strips[i].rows;
    }
    if (sent.size() != strips.size()) {
      forget();
      return;
    }
  }
  for (const std::size_t i : sent) {
    if (i < strips.size()) held_[i].signature = strips[i].signature;
  }
}

void SentStrips::forget() {
  width_ = height_ = 0;
  held_.clear();
}

}  // namespace vt::server
