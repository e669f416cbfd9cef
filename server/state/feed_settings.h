#pragma once

#include <atomic>

namespace vt::server {

// The stream settings of every video feed. Written by "UpdateConfig" on the
// event-loop thread and read by the feed's threads for each frame, hence
// atomics; no range check is made when they are written.
struct FeedSettings {
  std::atomic<double> SCALE_FACTOR{0.8};
  std::atomic<int> JPEG_QUALITY{60};
};

}  // namespace vt::server
