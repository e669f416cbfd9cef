#include "tests/support/xvfb.h"

#include "tests/support/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace vt::test {

namespace {

// One attempt: the display number, or empty when this Xvfb gave up (two
// servers starting at once may race for the same number).
std::string start_xvfb(int width, int height, int depth, pid_t& pid_out, const std::string& display = {}) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  const std::string fd_text = std::to_string(fds[1]);
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  std::vector<std::string> args = {"Xvfb"};
  if (!display.empty()) args.push_back(display);
  args.insert(args.end(), {"-displayfd", fd_text, "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
                                   "+extension", "RANDR"});
  // Quiet, and holding no pipe of the test runner open should the test die.
  const SpawnOptions spawn{.args = args,
                           .fds = {ChildFd::closed(fds[0]), ChildFd::opened(STDOUT_FILENO, "/dev/null", O_WRONLY),
                                   ChildFd::opened(STDERR_FILENO, "/dev/null", O_WRONLY)}};
  pid_t pid = -1;
  try {
    pid = spawn_process(spawn);
  } catch (const std::runtime_error&) {
    close(fds[0]);
    close(fds[1]);
    throw std::runtime_error("cannot start Xvfb (is it installed?)");
  }
  close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (poll(&p, 1, 10000) > 0) {
    char c = 0;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  close(fds[0]);
  if (number.empty()) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return {};
  }
  pid_out = pid;
  return number;
}

}  // namespace

Xvfb::Xvfb(int width, int height, int depth) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string number = start_xvfb(width, height, depth, pid_);
    if (!number.empty()) {
      display_ = ":" + number;
      return;
    }
    usleep(100000 * (attempt + 1));
  }
  throw std::runtime_error("Xvfb did not report its display");
}

namespace {

std::string lock_file(const std::string& display) { return "/tmp/.X" + display.substr(1) + "-lock"; }

// Gives back a display number that kill_now() reserved for this process.
void release_reservation(const std::string& display) {
  const std::string lock = lock_file(display);
  char text[16] = {};
  const int fd = open(lock.c_str(), O_RDONLY);
  if (fd < 0) return;
  [[maybe_unused]] auto n = read(fd, text, sizeof text - 1);
  close(fd);
  if (std::atoi(text) == getpid()) unlink(lock.c_str());
}

}  // namespace

Xvfb::Xvfb(const std::string& display, int width, int height, int depth) {
  release_reservation(display);
  // The old server's socket may linger a moment after it was killed.
  for (int attempt = 0; attempt < 10; ++attempt) {
    const std::string number = start_xvfb(width, height, depth, pid_, display);
    if (!number.empty()) {
      display_ = ":" + number;
      return;
    }
    usleep(100000 * (attempt + 1));
  }
  throw std::runtime_error("Xvfb did not start on " + display);
}

void Xvfb::kill_now() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  // X servers skip a display whose lock file names a live process.
  const std::string lock = lock_file(display_);
  unlink(lock.c_str());  // the dead server's, read-only
  const int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0444);
  if (fd >= 0) {
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
    [[maybe_unused]] auto written = write(fd, text, static_cast<std::size_t>(n));
    close(fd);
  }
}

Xvfb::~Xvfb() {
  if (pid_ <= 0 && !display_.empty()) release_reservation(display_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace vt::test
