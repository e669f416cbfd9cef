#include "server/feed/work_team.h"

#include <opencv2/core.hpp>
#include <opencv2/core/parallel/parallel_backend.hpp>

#include <sched.h>

#include <algorithm>
#include <mutex>

namespace vt::server {
namespace {

thread_local int team_index = 0;

// More threads than this split a 1080p frame into pieces too small to pay
// for the wake-ups, and take CPUs from the other feeds and the desktop.
constexpr int MAX_TEAM = 4;

// The CPUs the calling thread may run on.
int usable_cpus() {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return 1;
  return CPU_COUNT(&mine);
}

class TeamBackend final : public cv::parallel::ParallelForAPI {
 public:
  explicit TeamBackend(std::shared_ptr<WorkTeam> team) : team_(std::move(team)) {}

  void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override {
    struct Call {
      FN_parallel_for_body_cb_t body;
      void* data;
    } call{body, data};
    // OpenCV's stripe bodies keep their own exceptions and rethrow them
    // on the caller once the loop is over.
    team_->for_each(tasks, [&call](int i) { call.body(i, i + 1, call.data); });
  }
  int getThreadNum() const override { return WorkTeam::thread_index(); }
  int getNumThreads() const override { return team_->size(); }
  int setNumThreads(int) override { return team_->size(); }
  const char* getName() const override { return "feed work team"; }

 private:
  std::shared_ptr<WorkTeam> team_;
};

}  // namespace

WorkTeam::WorkTeam(int threads) {
  for (int i = 1; i < threads; ++i) helpers_.emplace_back([this, i] { helper(i); });
}

WorkTeam::~WorkTeam() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  start_.notify_all();
  for (auto& t : helpers_) t.join();
}

int WorkTeam::thread_index() { return team_index; }

int WorkTeam::default_size() { return std::clamp(usable_cpus(), 1, MAX_TEAM); }

void WorkTeam::run(int tasks, Task task, void* data) {
  if (tasks <= 0) return;
  std::unique_lock own(run_mutex_, std::try_to_lock);
  // Confined to one CPU (taskset, a cgroup), the helpers could only take
  // turns with the caller: the job is done fastest without their wake-ups.
  if (!own.owns_lock() || helpers_.empty() || tasks == 1 || usable_cpus() <= 1) {
    for (int i = 0; i < tasks; ++i) task(data, i);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    job_ = {tasks, task, data};
    next_ = 0;
    unfinished_ = tasks;
    ++generation_;
  }
  start_.notify_all();
  work_on();
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [&] { return unfinished_ == 0; });
}

// Takes tasks of the current job until none is left. A task index is taken
// together with the job it belongs to, and the job's caller waits until
// every taken task has returned, so a late helper never runs a task of a
// job that is over.
void WorkTeam::work_on() {
  for (;;) {
    Job job;
    int index = 0;
    {
      std::lock_guard lock(mutex_);
      if (next_ >= job_.tasks) return;
      index = next_++;
      job = job_;
    }
    job.task(job.data, index);
    std::lock_guard lock(mutex_);
    if (--unfinished_ == 0) finished_.notify_all();
  }
}

void WorkTeam::helper(int index) {
  team_index = index;
  std::size_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      start_.wait(lock, [&] { return quit_ || generation_ != seen; });
      if (quit_) return;
      seen = generation_;
    }
    work_on();
  }
}

void run_opencv_on(const std::shared_ptr<WorkTeam>& team) {
  // OpenCV has one backend per process, and replacing it under a running
  // loop is not safe: the first team keeps it.
  static std::once_flag once;
  std::call_once(once, [&] { cv::parallel::setParallelForBackend(std::make_shared<TeamBackend>(team)); });
}

}  // namespace vt::server
