#pragma once

#include "tests/e2e/server_fixture.h"
#include "tests/load/load_client.h"

#include <sys/resource.h>

#include <string>

namespace vt::test {

// Lets this test process hold `count` descriptors (its own clients), raising
// its limits as root may. False when it cannot.
inline bool allow_descriptors(rlim_t count) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= count) return true;
  limit.rlim_cur = count;
  if (limit.rlim_max < count) limit.rlim_max = count;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// The server in server mode with the descriptor limits a desktop session
// gives its programs (soft, hard), set for that process only.
inline ChildOptions server_with_descriptor_limit(rlim_t soft, rlim_t hard) {
  ChildOptions options;
  options.args = {"prlimit", "--nofile=" + std::to_string(soft) + ":" + std::to_string(hard), "--",
                  server_executable(), "--run-server"};
  return options;
}

// Number of times `text` occurs in `haystack`.
inline int occurrences(const std::string& haystack, const std::string& text) {
  int count = 0;
  for (auto at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size())) ++count;
  return count;
}

}  // namespace vt::test
