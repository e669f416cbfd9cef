#pragma once

#include "tests/support/child_process.h"
#include "tests/support/net_client.h"
#include "tests/support/x_desktop.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include <sys/types.h>

namespace vt::test {

// A private X screen with the real server running on it.
struct ServerRun {
  ServerRun(int width, int height, ChildOptions options = {}) : xvfb(width, height), desktop(xvfb.display()) {
    if (options.args.empty()) options.args = {server_executable(), "--run-server"};
    options.env["DISPLAY"] = xvfb.display();
    // Run from inside a Wayland desktop, the server would pick that desktop instead of this screen.
    for (const char* name : {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE"}) options.unset_env.emplace_back(name);
    server = std::make_unique<ChildProcess>(options);
    ready = wait_for_port(8000, 10s);
  }

  Xvfb xvfb;
  XDesktop desktop;
  std::unique_ptr<ChildProcess> server;
  bool ready = false;
};

// The resident memory of a process in KiB; -1 when it cannot be read.
inline long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace vt::test
