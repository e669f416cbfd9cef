#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace vt::server {

// Spaces out the programs that app launch starts: a client that repeats
// POST /api/launch/<app> (a stuck button, a hostile page) starts one program
// per app and interval, not one per request. Event-loop thread only.
class LaunchThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds INTERVAL{2};

  // True when `app_id` was not started within INTERVAL before `now`; the
  // start is then counted at `now`. A refused request counts nothing.
  bool allow(std::string_view app_id, Clock::time_point now);

 private:
  std::map<std::string, Clock::time_point, std::less<>> last_start_;
};

}  // namespace vt::server
