// The one executable. The first argument alone picks the run mode, before
// anything of either mode is set up.

#include "launcher/launcher_mode.h"
#include "server/server_mode.h"

#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--run-server") == 0) {
    return vt::server::run_server_mode();
  }
  return vt::launcher::run_launcher_mode(argc, argv);
}
