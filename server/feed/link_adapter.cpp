#include "server/feed/link_adapter.h"

#include <algorithm>

namespace vt::server {

namespace {

constexpr int MEDIUM = 4;

}  // namespace

std::optional<int> top_step_for(std::string_view choice) {
  if (choice == "low") return 1;
  if (choice == "medium") return MEDIUM;
  if (choice == "high" || choice == "auto") return static_cast<int>(LADDER.size()) - 1;
  return std::nullopt;
}

double view_scale_cap(int view_w, int view_h, int screen_w, int screen_h) {
  if (view_w <= 0 || view_h <= 0 || screen_w <= 0 || screen_h <= 0) return 1.0;
  const double fit = std::min(static_cast<double>(view_w) / screen_w, static_cast<double>(view_h) / screen_h);
  // A pixel or two short of a step is that step: the view's size is rounded.
  const double slack = 2.0 / std::min(screen_w, screen_h);
  double cap = 1.0;
  for (auto it = LADDER.rbegin(); it != LADDER.rend(); ++it) {
    if (it->setting.scale + slack >= fit) cap = std::min(cap, it->setting.scale);
  }
  return cap;
}

LinkAdapter::LinkAdapter(int top)
    : top_(std::clamp(top, 0, static_cast<int>(LADDER.size()) - 1)), step_(std::min(MEDIUM, top_)) {}

void LinkAdapter::set_top(int top, double link_bits_per_second, Clock::time_point now) {
  const int before = top_;
  top_ = std::clamp(top, 0, static_cast<int>(LADDER.size()) - 1);
  if (step_ > top_) {
    step_ = top_;
    changed_ = now;
    return;
  }
  if (top_ <= before) return;
  if (link_bits_per_second <= 0 || seen_[step_].bytes <= 0) {
    step_ = std::max(step_, std::min(MEDIUM, top_));
  } else {
    const double budget = link_bits_per_second * LINK_SHARE * ROOM_TO_RISE;
    const int base = step_;
    while (step_ < top_ && bytes_at(step_ + 1, base, now) * 8 * TARGET_FPS <= budget) ++step_;
  }
  changed_ = now;
}

// What a picture at `step` costs: as measured there lately, or else the size
// measured at `base` (the step in use), scaled by the two steps' usual sizes.
double LinkAdapter::bytes_at(int step, int base, Clock::time_point now) const {
  const Seen& seen = seen_[step];
  if (seen.bytes > 0 && now - seen.at <= REMEMBER) return seen.bytes;
  return seen_[base].bytes * LADDER[step].kib / LADDER[base].kib;
}

int LinkAdapter::decide(double link_bits_per_second, double picture_bytes, Clock::time_point now) {
  if (link_bits_per_second <= 0 || picture_bytes <= 0) return step_;
  seen_[step_] = {picture_bytes, now};
  const double budget = link_bits_per_second * LINK_SHARE;
  const int base = step_;
  const auto need = [&](int step) { return bytes_at(step, base, now) * 8 * TARGET_FPS; };
  if (need(step_) > budget) {
    while (step_ > 0 && need(step_) > budget) --step_;
    changed_ = now;
  } else if (step_ < top_ && now - changed_ >= HOLD && need(step_ + 1) <= budget * ROOM_TO_RISE) {
    ++step_;
    changed_ = now;
  }
  return step_;
}

}  // namespace vt::server
