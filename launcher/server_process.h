#pragma once

// The server process as the launcher sees it: a child that runs or has ended.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vt::launcher {

struct ServerCommand {
  std::filesystem::path executable;
  std::vector<std::string> args;
};

class ServerProcess {
 public:
  // Starts `command` with working directory `working_dir` as the leader of a
  // process group of its own, with the launcher's environment and standard
  // streams and with default signal handling, except that SIGPIPE is ignored:
  // a server whose standard output goes to a reader that went away (a closed
  // pipe, a restarted log collector) must lose its log lines, not its life.
  // That needs SIGPIPE ignored in the launcher too, which is done here once
  // and left so. A standard stream that the child would not have (closed in
  // the launcher, or close-on-exec) is opened on the null device for it, so
  // that the server's first sockets never land on descriptors 0 to 2.
  // Returns nothing and sets `error` (an errno value) when the program cannot
  // be started at all.
  static std::unique_ptr<ServerProcess> spawn(const ServerCommand& command, const std::filesystem::path& working_dir,
                                              int& error);

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  // A child that has not been reaped yet is handed to a background reaper, so
  // that it never lingers as a zombie.
  ~ServerProcess();

  pid_t pid() const { return pid_; }

  // A descriptor that becomes readable when the process ends (a pidfd), for an
  // event loop to watch; -1 when the kernel has none, and then the caller
  // polls has_ended(). Owned by this object.
  int exit_fd() const { return pidfd_; }

  // True once the process has ended; reaps it. Never blocks.
  bool has_ended();

  // The two signals of the stop sequence, to the whole process group: SIGINT
  // (the break event, followed by SIGCONT for a stopped group) and SIGKILL
  // (forced end). False when it could not be
  // sent; the forced end falls back to the process alone.
  bool send_break();
  bool force_kill();

  // The stop sequence for callers without an event loop: send_break(), wait up
  // to `grace`; if the signal cannot be sent or the wait runs out,
  // force_kill() and wait up to `force_wait`. Blocks the caller while it
  // waits. Returns true when the process was seen to end.
  bool stop(std::chrono::milliseconds grace = std::chrono::seconds(3),
            std::chrono::milliseconds force_wait = std::chrono::seconds(2));

 private:
  ServerProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  bool wait_for_end(std::chrono::milliseconds limit);

  pid_t pid_;
  int pidfd_;
  bool reaped_ = false;
};

}  // namespace vt::launcher
