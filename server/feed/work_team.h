#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vt::server {

// A few threads that split one piece of work with its caller: the stripes
// of a resize, the strips of a JPEG. Threads that have nothing to do sleep
// on a condition variable: an idle team costs no CPU, unlike pools that
// spin between jobs.
//
// Thread-safety: run() may be called from any thread. One job runs at a
// time; a caller that finds the team busy (another feed, a nested call) does
// its whole job itself, so nobody waits for somebody else's job.
class WorkTeam {
 public:
  // `threads` counts the caller: 1 means no helper threads at all.
  explicit WorkTeam(int threads);
  ~WorkTeam();
  WorkTeam(const WorkTeam&) = delete;
  WorkTeam& operator=(const WorkTeam&) = delete;

  int size() const { return static_cast<int>(helpers_.size()) + 1; }

  // Calls task(data, i) for every i in [0, tasks), on the caller and the
  // helpers, and returns once all calls have returned. A task must not
  // throw.
  using Task = void (*)(void* data, int index);
  void run(int tasks, Task task, void* data);

  template <typename F>
  void for_each(int tasks, F&& f) {
    run(tasks, [](void* d, int i) { (*static_cast<F*>(d))(i); }, &f);
  }

  // Index of the calling thread in the team's current job: 0 for callers,
  // 1.. for helpers.
  static int thread_index();

  // The team size for this machine: a few threads, never more than it has.
  static int default_size();

 private:
  struct Job {
    int tasks = 0;
    Task task = nullptr;
    void* data = nullptr;
  };
  void helper(int index);
  void work_on();

  std::mutex run_mutex_;  // held by the caller whose job is running

  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable finished_;
  Job job_;
  std::size_t generation_ = 0;
  int next_ = 0;       // the next task index to hand out
  int unfinished_ = 0;  // tasks handed out or not yet, still to return
  bool quit_ = false;
  std::vector<std::thread> helpers_;
};

// Makes OpenCV's parallel loops (the resize of every frame, above all) run
// on `team` rather than on a pool of OpenCV's own. Results are the same as
// on one thread: OpenCV splits the rows, each is computed the same way.
// Call once, before any other thread uses OpenCV.
void run_opencv_on(const std::shared_ptr<WorkTeam>& team);

}  // namespace vt::server
