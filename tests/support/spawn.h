#pragma once

#include <map>
#include <string>
#include <vector>
#include <sys/types.h>

namespace vt::test {

// What one descriptor of a child is made before its program starts.
struct ChildFd {
  enum class Kind { close, dup, open };
  Kind kind = Kind::close;
  int fd = -1;        // the child's descriptor
  int from = -1;      // dup: the parent's descriptor it becomes a copy of
  std::string path;   // open: the file, with `flags` and `mode`
  int flags = 0;
  int mode = 0;

  static ChildFd closed(int fd) { return {Kind::close, fd}; }
  // dup2 onto another number clears close-on-exec for the child's copy.
  static ChildFd copy_of(int from, int fd) { return {Kind::dup, fd, from}; }
  static ChildFd opened(int fd, std::string path, int flags, int mode = 0) {
    return {Kind::open, fd, -1, std::move(path), flags, mode};
  }
};

struct SpawnOptions {
  std::vector<std::string> args;           // args[0] is the program
  bool search_path = true;                 // args[0] may be a name on PATH; else a path
  std::map<std::string, std::string> env;  // added to, or replacing in, this process's environment
  std::vector<std::string> unset_env;
  std::string cwd;                         // empty: inherit
  std::vector<ChildFd> fds;                // applied in order
  bool own_process_group = false;          // so that a terminal's Ctrl-C does not reach it
};

// Starts the program and gives its id; the caller waits for it. Throws
// std::runtime_error "cannot start <args[0]>: <reason>" when it cannot.
pid_t spawn_process(const SpawnOptions& options);

}  // namespace vt::test
