#pragma once

namespace vt::launcher {

// Shows the launcher window and returns the process's exit code once the
// window has been closed.
int run_launcher_mode(int argc, char** argv);

}  // namespace vt::launcher
