// The one executable. The first argument alone picks the run mode, before
// anything of either mode is set up.

#include "engine/run_mode.h"
#include "launcher/launcher_mode.h"
#include "server/server_mode.h"

int main(int argc, char** argv) {
  if (vt::wants_server_mode(argc, argv)) return vt::server::run_server_mode();
  return vt::launcher::run_launcher_mode(argc, argv);
}
