// Entry of the server-mode module, opened by the executable only when it runs
// the server, so that a launcher start never loads the server's libraries.

#include "server/server_mode.h"

extern "C" __attribute__((visibility("default"))) int vt_server_mode_main(int, char**) {
  return vt::server::run_server_mode();
}
