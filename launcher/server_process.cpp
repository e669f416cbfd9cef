#include "launcher/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace vt::launcher {
namespace {

// Owns the attribute and file-action objects of one posix_spawn call.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attr_ok = false;
  bool actions_ok = false;
  SpawnSetup() {
    attr_ok = posix_spawnattr_init(&attr) == 0;
    actions_ok = posix_spawn_file_actions_init(&actions) == 0;
  }
  ~SpawnSetup() {
    if (attr_ok) posix_spawnattr_destroy(&attr);
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// True when the child would start without `fd`: closed here, or closed by
// exec because it is close-on-exec.
bool missing_in_child(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  return flags == -1 || (flags & FD_CLOEXEC) != 0;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // Kept off 0 to 2, which a launcher started without them would otherwise
  // lend it, and out of later children.
  if (fd >= 0 && fd <= STDERR_FILENO) {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    fd = moved;
  }
  if (fd >= 0) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
  }
#endif
  return -1;
}

}  // namespace

std::unique_ptr<ServerProcess> ServerProcess::spawn(const ServerCommand& command,
                                                    const std::filesystem::path& working_dir, int& error) {
  SpawnSetup setup;
  if (!setup.attr_ok || !setup.actions_ok) {
    error = ENOMEM;
    return nullptr;
  }
  // An ignored signal stays ignored across exec; posix_spawn has no way to
  // ignore one in the child alone.
  signal(SIGPIPE, SIG_IGN);
  // A group of its own, so that the break event reaches the server and its
  // helpers but not the launcher; signal state as a fresh program expects it,
  // whatever the launcher's own handlers or mask are, but for SIGPIPE.
  sigset_t none;
  sigset_t to_default;
  sigemptyset(&none);
  sigfillset(&to_default);
  sigdelset(&to_default, SIGKILL);
  sigdelset(&to_default, SIGSTOP);
  sigdelset(&to_default, SIGPIPE);
  int rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &to_default);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (rc == 0 && missing_in_child(fd)) {
      rc = posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY,
                                            0);
    }
  }
  if (rc == 0 && !working_dir.empty()) rc = posix_spawn_file_actions_addchdir_np(&setup.actions, working_dir.c_str());
  if (rc != 0) {
    error = rc;
    return nullptr;
  }

  std::vector<std::string> args;
  args.push_back(command.executable.string());
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawn(&pid, command.executable.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) {
    error = rc;
    return nullptr;
  }
  error = 0;
  // Not reaped yet, so the pid cannot have been reused.
  return std::unique_ptr<ServerProcess>(new ServerProcess(pid, open_pidfd(pid)));
}

ServerProcess::~ServerProcess() {
  if (pidfd_ >= 0) close(pidfd_);
  if (reaped_ || has_ended()) return;
  std::thread([pid = pid_] {
    while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
  }).detach();
}

bool ServerProcess::has_ended() {
  if (reaped_) return true;
  int status = 0;
  pid_t result;
  do {
    result = waitpid(pid_, &status, WNOHANG);
  } while (result == -1 && errno == EINTR);
  // ECHILD: someone else reaped it; either way it is gone.
  if (result == pid_ || (result == -1 && errno == ECHILD)) reaped_ = true;
  return reaped_;
}

bool ServerProcess::send_break() {
  if (kill(-pid_, SIGINT) != 0) return false;
  // A stopped server (SIGSTOP, a debugger let go) takes the break at once
  // instead of after the forced end.
  kill(-pid_, SIGCONT);
  return true;
}

bool ServerProcess::force_kill() { return kill(-pid_, SIGKILL) == 0 || kill(pid_, SIGKILL) == 0; }

bool ServerProcess::wait_for_end(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!has_ended()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pidfd_ >= 0) {
      pollfd watched = {pidfd_, POLLIN, 0};
      poll(&watched, 1, static_cast<int>(left.count()) + 1);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return true;
}

bool ServerProcess::stop(std::chrono::milliseconds grace, std::chrono::milliseconds force_wait) {
  if (has_ended()) return true;
  if (send_break() && wait_for_end(grace)) return true;
  force_kill();
  return wait_for_end(force_wait);
}

}  // namespace vt::launcher
