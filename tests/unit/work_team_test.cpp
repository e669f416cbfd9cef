// The threads that split a frame's work: every task runs once, callers
// never wait for each other's jobs, and a task may itself use the team.

#include "server/feed/work_team.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vt::server {
namespace {

TEST(WorkTeam, RunsEveryTaskOnceOnSeveralThreads) {
  WorkTeam team(4);
  ASSERT_EQ(team.size(), 4);
  for (const int tasks : {1, 3, 4, 20, 257}) {
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(tasks));
    team.for_each(tasks, [&](int i) { runs[static_cast<std::size_t>(i)].fetch_add(1); });
    for (int i = 0; i < tasks; ++i) EXPECT_EQ(runs[static_cast<std::size_t>(i)].load(), 1) << tasks << " tasks, task " << i;
  }
}

TEST(WorkTeam, CallersAtOnceAndNestedJobsAllFinish) {
  WorkTeam team(3);
  constexpr int callers = 6;
  constexpr int rounds = 200;
  std::atomic<long> sum{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&] {
      for (int r = 0; r < rounds; ++r) {
        team.for_each(4, [&](int i) {
          // A task that asks the team again does that job itself.
          team.for_each(2, [&](int j) { sum.fetch_add(i * 2 + j + 1); });
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each round adds 1 + 2 + ... + 8.
  EXPECT_EQ(sum.load(), static_cast<long>(callers) * rounds * 36);
}

}  // namespace
}  // namespace vt::server
