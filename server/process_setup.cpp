#include "server/process_setup.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace vt::server {

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

// Where the kernel has no such switch, the pages stay as they are.
void keep_pages_small() { prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0); }

std::string raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("Cannot read the open file limit: ") + std::strerror(errno);
  if (limit.rlim_cur >= limit.rlim_max) return {};
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return "Cannot raise the open file limit from " + std::to_string(before) + ": " + std::strerror(errno);
  }
  return {};
}

}  // namespace vt::server
