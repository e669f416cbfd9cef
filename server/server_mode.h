#pragma once

namespace vt::server {

// Server mode of the executable: fixes the directories, runs start-up and
// serves on 0.0.0.0:8000 until SIGINT or SIGTERM. Returns the exit code:
// 0 when serving ended, 1 when start-up failed or the port could not be had.
int run_server_mode();

// The standalone entry: the same start-up, then prints
// "Server starting at http://<address>:8000" and serves with a request log.
int run_standalone_server();

}  // namespace vt::server
