#include "server/server_mode.h"

#include <unistd.h>

#include <cstdlib>

int main(int, char** argv) {
  // Text recognition's OpenMP runtime reads its thread limit once, when the
  // program loads, which is before main: set it and start again. The process
  // keeps its id.
  if (std::getenv("OMP_THREAD_LIMIT") == nullptr) {
    setenv("OMP_THREAD_LIMIT", "1", 1);
    execv("/proc/self/exe", argv);
  }
  return vt::server::run_standalone_server();
}
