#include "server/state/launch_throttle.h"

namespace vt::server {

bool LaunchThrottle::allow(std::string_view app_id, Clock::time_point now) {
  const auto it = last_start_.find(app_id);
  if (it != last_start_.end() && now - it->second < INTERVAL) return false;
  if (it != last_start_.end()) {
    it->second = now;
  } else {
    last_start_.emplace(std::string(app_id), now);
  }
  return true;
}

}  // namespace vt::server
