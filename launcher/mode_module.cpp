// Entry of the launcher-mode module, opened by the executable only for the
// launcher, so that the server process never loads the GUI toolkit.

#include "launcher/launcher_mode.h"

extern "C" __attribute__((visibility("default"))) int vt_launcher_mode_main(int argc, char** argv) {
  return vt::launcher::run_launcher_mode(argc, argv);
}
