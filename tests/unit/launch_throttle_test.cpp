// Spacing of app launches, with the clock given by the test.

#include "server/state/launch_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vt::server {
namespace {

using namespace std::chrono_literals;

struct Attempt {
  std::string app;
  std::chrono::milliseconds at;  // since the start of the case
  bool allowed;
};

struct ThrottleCase {
  std::string name;
  std::vector<Attempt> attempts;
};

class LaunchThrottleTable : public testing::TestWithParam<ThrottleCase> {};

TEST_P(LaunchThrottleTable, AllowsOnePerAppAndInterval) {
  LaunchThrottle throttle;
  const auto start = LaunchThrottle::Clock::now();
  for (const Attempt& a : GetParam().attempts) {
    EXPECT_EQ(throttle.allow(a.app, start + a.at), a.allowed) << a.app << " at " << a.at.count() << " ms";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LaunchThrottleTable,
    testing::Values(
        ThrottleCase{"FirstIsAllowed", {{"steam", 0ms, true}}},
        ThrottleCase{"RepeatWithinTheIntervalIsRefused",
                     {{"steam", 0ms, true}, {"steam", 1ms, false}, {"steam", 1999ms, false}}},
        ThrottleCase{"AllowedAgainOnceTheIntervalPassed", {{"steam", 0ms, true}, {"steam", 2000ms, true}}},
        // A refused request does not push the next start out.
        ThrottleCase{"RefusalsDoNotExtendTheWait",
                     {{"steam", 0ms, true}, {"steam", 1500ms, false}, {"steam", 2000ms, true}}},
        ThrottleCase{"AppsAreSpacedApart", {{"steam", 0ms, true}, {"epic", 1ms, true}, {"epic", 2ms, false}}}),
    [](const testing::TestParamInfo<ThrottleCase>& param) { return param.param.name; });

}  // namespace
}  // namespace vt::server
