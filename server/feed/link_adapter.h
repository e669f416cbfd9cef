#pragma once

#include "server/feed/feed_hub.h"

#include <array>
#include <chrono>
#include <optional>
#include <string_view>

namespace vt::server {

// The settings a page's picture moves between, from the smallest to the
// largest. Going down, the quality falls before the size does at each
// stage. `kib` is about what one picture of a 1920×1080 desktop costs at the
// setting, for guessing what a setting not seen yet would cost.
struct LadderStep {
  FeedSetting setting;
  double kib;
};
inline constexpr std::array<LadderStep, 7> LADDER{{
    {{0.35, 35}, 22},
    {{0.5, 40}, 45},   // the page's Low
    {{0.5, 60}, 60},
    {{0.65, 55}, 80},
    {{0.8, 60}, 115},  // the page's Medium
    {{1.0, 60}, 180},
    {{1.0, 85}, 290},  // the page's High
}};

// The highest step a page's choice allows: "low", "medium", "high", and
// "auto" (no cap); nothing for anything else.
std::optional<int> top_step_for(std::string_view choice);

// The smallest scale of the ladder at which a picture of a `screen_w`×`screen_h`
// screen, fitted whole into a page's view of `view_w`×`view_h` device pixels,
// is no smaller than the view shows it: a larger one costs the encode, the
// link and the page's decode and shows nothing more. 1 when a size is unknown.
double view_scale_cap(int view_w, int view_h, int screen_w, int screen_h);

// Chooses one viewer's step on the ladder from what its link carries: the
// pictures of the step in use, at TARGET_FPS, may fill at most LINK_SHARE
// of the link. A step that does not fit is left at once, for the highest one
// that does (by the sizes measured there lately, or guessed from the step in
// use); the next step up is taken only when it fits with room to spare, and
// not sooner than HOLD after the last change.
//
// Not thread-safe: one viewer's, on the event loop.
class LinkAdapter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double TARGET_FPS = 30;
  static constexpr double LINK_SHARE = 0.8;
  static constexpr double ROOM_TO_RISE = 0.75;  // of the share, for the step above
  static constexpr std::chrono::seconds HOLD{2};

  explicit LinkAdapter(int top = static_cast<int>(LADDER.size()) - 1);

  // The page's cap, applied at once: the step in use comes down to it, and
  // a raised cap takes the step up as far as the link carries by what was
  // measured of it (`link_bits_per_second`, 0 when unknown: then to the
  // usual first step, if that is higher), without waiting for pictures to
  // measure at the steps between, which a still screen never sends.
  void set_top(int top, double link_bits_per_second = 0, Clock::time_point now = {});
  int top() const { return top_; }
  int step() const { return step_; }

  // What the last while showed: the link's rate (0 when unknown) and the
  // mean size of the pictures sent at the step in use (0 when none).
  // Returns the step to use from now on.
  int decide(double link_bits_per_second, double picture_bytes, Clock::time_point now);

 private:
  // A size measured at a step stands for this long; the screen may show
  // something else after.
  static constexpr std::chrono::seconds REMEMBER{10};
  struct Seen {
    double bytes = 0;
    Clock::time_point at{};
  };
  double bytes_at(int step, int base, Clock::time_point now) const;

  int top_;
  int step_;
  Clock::time_point changed_{};
  std::array<Seen, LADDER.size()> seen_{};  // the last mean size measured at each step
};

}  // namespace vt::server
