#pragma once

#include "tests/support/child_process.h"
#include "tests/support/net_client.h"
#include "tests/support/x_desktop.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <memory>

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

}  // namespace vt::test
