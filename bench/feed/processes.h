#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <sys/types.h>

namespace vt::bench {

// A child process started by the benchmark and ended by it, by its id.
class Process {
 public:
  struct Options {
    std::vector<std::string> args;               // args[0]: a path or a name on PATH
    std::map<std::string, std::string> env;      // added to this process's environment
    bool pipe_stdout = false;                    // else standard output goes to the log
    std::string log_path = "/dev/null";          // standard error (and output unless piped)
    int pass_fd = -1;                            // given to the child as fd 3
  };

  explicit Process(const Options& options);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Ends the process if it still runs: SIGTERM, SIGKILL after a grace time.
  ~Process();

  pid_t pid() const { return pid_; }
  // The read end of the child's standard output (with pipe_stdout); the
  // caller takes it over.
  int take_stdout();
  // Sends `sig` and waits up to `grace`; SIGKILL after that. The exit code
  // (128 + signal when killed), -1 if it was already reaped.
  int stop(int sig, std::chrono::milliseconds grace);
  bool running();

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int exit_code_ = -1;
  bool reaped_ = false;
};

}  // namespace vt::bench
