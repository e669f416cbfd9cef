#include "server/server_mode.h"

#include "engine/paths.h"
#include "server/host_address.h"
#include "server/process_setup.h"
#include "server/serve.h"
#include "server/startup.h"

#include <malloc.h>

#include <filesystem>
#include <iostream>

namespace vt::server {
namespace {

int run(bool standalone) {
  // Frames are megabytes each and come and go with viewers: a fixed mmap
  // threshold hands them back to the system when a viewer leaves, where
  // glibc's adaptive one would keep them in the worker threads' arenas.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ignore_broken_pipes();
  keep_pages_small();
  if (const std::string problem = raise_open_file_limit(); !problem.empty()) std::cout << problem << std::endl;
  std::unique_ptr<ServerState> state;
  try {
    const ProgramPaths paths = program_paths();
    if (paths.packaged) reopen_missing_std_streams();
    std::filesystem::current_path(paths.program_dir);
    state = start_up(paths.resource_dir);
  } catch (const std::exception& e) {
    std::cerr << "Server start-up failed: " << e.what() << std::endl;
    return 1;
  }
  try {
    if (standalone) std::cout << "Server starting at http://" << get_ip() << ":" << PORT << std::endl;
    serve(*state, ServeOptions{.http_log = standalone});
  } catch (const std::exception& e) {
    std::cerr << "Server stopped: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace

int run_server_mode() { return run(false); }
int run_standalone_server() { return run(true); }

}  // namespace vt::server
