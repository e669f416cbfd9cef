#include "launcher/launcher_mode.h"

#include <iostream>

namespace vt::launcher {

int run_launcher_mode(int, char**) {
  std::cerr << "The launcher window is not available in this build; start the server with --run-server.\n";
  return 1;
}

}  // namespace vt::launcher
