// The one executable. The first argument alone picks the run mode, and only
// that mode's module is loaded: the server never loads the GUI toolkit, and
// the launcher window does not wait for the server's libraries.

#include "engine/mode_module.h"
#include "engine/run_mode.h"

#include <cstdlib>

int main(int argc, char** argv) {
  if (vt::wants_server_mode(argc, argv)) {
    // Text recognition's OpenMP runtime reads its thread limit once, when the
    // server module loads it; several threads per small crop only cost cores.
    setenv("OMP_THREAD_LIMIT", "1", 0);
    return vt::run_mode_module("velmora-tandrix-server-mode.so", "vt_server_mode_main", argc, argv);
  }
  return vt::run_mode_module("velmora-tandrix-launcher-mode.so", "vt_launcher_mode_main", argc, argv);
}
