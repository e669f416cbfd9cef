#pragma once

#include <cstring>

namespace vt {

// Server mode is chosen by exactly "--run-server" as the first argument;
// every other command line runs the launcher.
inline bool wants_server_mode(int argc, const char* const* argv) {
  return argc > 1 && argv[1] != nullptr && std::strcmp(argv[1], "--run-server") == 0;
}

}  // namespace vt
