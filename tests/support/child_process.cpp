#include "tests/support/child_process.h"

#include "tests/support/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#ifndef VT_TEST_BINARY_DIR
#error VT_TEST_BINARY_DIR must name the build tree
#endif

namespace vt::test {

std::string server_executable() { return std::string(VT_TEST_BINARY_DIR) + "/velmora-tandrix"; }
std::string standalone_server_executable() { return std::string(VT_TEST_BINARY_DIR) + "/velmora-tandrix-server"; }

ChildProcess::ChildProcess(const ChildOptions& options) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  SpawnOptions spawn{.args = options.args, .env = options.env, .unset_env = options.unset_env, .cwd = options.cwd};
  spawn.fds.push_back(options.close_stdout ? ChildFd::closed(STDOUT_FILENO) : ChildFd::copy_of(fds[1], STDOUT_FILENO));
  spawn.fds.push_back(options.close_stderr ? ChildFd::closed(STDERR_FILENO) : ChildFd::copy_of(fds[1], STDERR_FILENO));
  try {
    pid_ = spawn_process(spawn);
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    throw;
  }
  close(fds[1]);
  out_fd_ = fds[0];
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(out_fd_, buf, sizeof buf);
      if (n <= 0) break;
      {
        std::lock_guard lock(mutex_);
        output_.append(buf, static_cast<size_t>(n));
      }
      changed_.notify_all();
    }
  });
}

ChildProcess::~ChildProcess() {
  if (running()) {
    kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(5));
  }
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) close(out_fd_);
}

std::string ChildProcess::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return output_.find(text) != std::string::npos; });
}

void ChildProcess::signal(int sig) const { kill(pid_, sig); }

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool ChildProcess::running() {
  if (exit_code_) return false;
  return !wait_exit(std::chrono::milliseconds(0)).has_value();
}

}  // namespace vt::test
