#include "bench/feed/processes.h"

#include "tests/support/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace vt::bench {

Process::Process(const Options& options) {
  int out[2] = {-1, -1};
  if (options.pipe_stdout && pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Its own process group, so a terminal's Ctrl-C reaches only the benchmark,
  // which then ends its children itself.
  test::SpawnOptions spawn{.args = options.args, .env = options.env, .own_process_group = true};
  spawn.fds = {test::ChildFd::opened(STDIN_FILENO, "/dev/null", O_RDONLY),
               test::ChildFd::opened(STDERR_FILENO, options.log_path, O_WRONLY | O_CREAT | O_APPEND, 0644),
               options.pipe_stdout ? test::ChildFd::copy_of(out[1], STDOUT_FILENO)
                                   : test::ChildFd::copy_of(STDERR_FILENO, STDOUT_FILENO)};
  if (options.pass_fd >= 0) spawn.fds.push_back(test::ChildFd::copy_of(options.pass_fd, 3));
  try {
    pid_ = test::spawn_process(spawn);
  } catch (...) {
    if (options.pipe_stdout) {
      close(out[0]);
      close(out[1]);
    }
    throw;
  }
  if (options.pipe_stdout) close(out[1]);
  stdout_fd_ = out[0];
}

Process::~Process() {
  if (running()) stop(SIGTERM, std::chrono::milliseconds(3000));
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

int Process::take_stdout() {
  const int fd = stdout_fd_;
  stdout_fd_ = -1;
  return fd;
}

bool Process::running() {
  if (reaped_) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return r == 0;
}

int Process::stop(int sig, std::chrono::milliseconds grace) {
  if (!running()) return exit_code_;
  kill(pid_, sig);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      reaped_ = true;
      exit_code_ = 128 + SIGKILL;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return exit_code_;
}

}  // namespace vt::bench
