#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <sys/types.h>

namespace vt::test {

struct ChildOptions {
  std::vector<std::string> args;                   // args[0] is the program (a path or a name on PATH)
  std::map<std::string, std::string> env;          // added to, or replacing in, this process's environment
  std::vector<std::string> unset_env;
  std::string cwd;                                 // empty: inherit
  bool close_stdout = false;                       // start with no standard output at all
  bool close_stderr = false;
};

// A child process whose standard output (and error, merged) is collected.
// The destructor kills it (by its id) if it still runs.
class ChildProcess {
 public:
  explicit ChildProcess(const ChildOptions& options);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  std::string output() const;
  // Waits until the output contains `text`.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const;
  void signal(int sig) const;
  // The exit code (128 + signal when killed), or nothing on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  int out_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string output_;
};

// The server executables of this build tree.
std::string server_executable();             // velmora-tandrix
std::string standalone_server_executable();  // velmora-tandrix-server

}  // namespace vt::test
