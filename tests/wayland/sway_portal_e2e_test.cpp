// The real server on a headless sway through the desktop portal as a
// wlroots desktop has it: xdg-desktop-portal with xdg-desktop-portal-wlr
// behind it, which offers ScreenCast and no RemoteDesktop, so that the
// picture comes through the portal's screen cast and the input through
// uinput. The backend is told to cast the one output without asking.

#include "tests/support/child_process.h"
#include "tests/support/net_client.h"
#include "tests/wayland/desktop_checks.h"
#include "tests/wayland/gnome_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace vt::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int WIDTH = 1280;
constexpr int HEIGHT = 720;
constexpr const char* PORTAL = "/usr/libexec/xdg-desktop-portal";
constexpr const char* PORTAL_WLR = "/usr/libexec/xdg-desktop-portal-wlr";
constexpr const char* CAST_LINE =
    "Screen capture: desktop portal screen cast (PipeWire); allow the screen cast on the PC when it asks\n";
// What the wlroots backend (0.7) says when the compositor's screen copy
// offers it no DMA-BUF format, which wlroots offers only when it renders on
// a GPU: it then refuses every cast.
constexpr const char* NO_FORMAT = "unable to receive a valid format from wlr_screencopy";

std::string health_status() {
  const auto health = http_request("GET", "/api/health");
  return std::to_string(health.status);
}

struct SwayRun {
  SwayRun() : session(WIDTH, HEIGHT, "us", Compositor::sway) {
    if (!session.skip_reason().empty()) {
      skip_reason = session.skip_reason();
      return;
    }
    for (const char* program : {PORTAL, PORTAL_WLR}) {
      if (access(program, X_OK) != 0) {
        skip_reason = std::string(program) + " is not installed (scripts/install-deps.sh installs it)";
        return;
      }
    }
    // No chooser: the one output is the one cast.
    const fs::path config = fs::path(session.home()) / ".config" / "xdg-desktop-portal-wlr";
    fs::create_directories(config);
    std::ofstream(config / "config") << "[screencast]\nchooser_type=none\n";
    if (!start_portal()) skip_reason = "the desktop portal did not start: " + portal_output();
  }

  bool start_portal() {
    backend = session.run({PORTAL_WLR, "--loglevel=INFO"});
    if (!session.wait_for_name("org.freedesktop.impl.portal.desktop.wlr", 10s)) return false;
    portal = session.run({PORTAL, "--verbose"});
    return session.wait_for_name("org.freedesktop.portal.Desktop", 10s) &&
           portal->wait_for_output("Using wlr.portal for org.freedesktop.impl.portal.ScreenCast", 5s);
  }

  void kill_portal() {
    for (auto* p : {&portal, &backend}) {
      if (!*p) continue;
      (*p)->signal(SIGKILL);
      (*p)->wait_exit(10s);
    }
  }

  std::string portal_output() const {
    return (portal ? portal->output() : std::string()) + (backend ? backend->output() : std::string());
  }

  bool start_server() {
    server = session.run_program(server_executable(), {"--run-server"});
    return wait_for_port(8000, 20s);
  }

  GnomeSession session;
  std::string skip_reason;
  std::unique_ptr<ChildProcess> backend, portal, server;
};

#define SKIP_WITHOUT_SWAY_PORTAL(run) \
  if (!(run).skip_reason.empty()) GTEST_SKIP() << (run).skip_reason

TEST(SwayPortal, TheFeedShowsAMovingClientAtTheOutputsSizeWithoutADialog) {
  SwayRun run;
  SKIP_WITHOUT_SWAY_PORTAL(run);
  auto moving = run.session.run({"weston-simple-shm"});
  ASSERT_TRUE(run.start_server()) << run.server->output();
  EXPECT_TRUE(run.server->wait_for_output(CAST_LINE, 5s)) << run.server->output();

  // A viewer makes the server ask the portal; the backend says at once
  // whether it can cast.
  {
    MjpegClient asking;
    ASSERT_EQ(asking.head().status, 200);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until &&
           run.server->output().find("Desktop portal: the PC allowed") == std::string::npos &&
           run.backend->output().find(NO_FORMAT) == std::string::npos) {
      std::this_thread::sleep_for(50ms);
    }
  }
  if (run.backend->output().find(NO_FORMAT) != std::string::npos) {
    GTEST_SKIP() << "xdg-desktop-portal-wlr casts nothing on this machine (\"" << NO_FORMAT
                 << "\"): it needs a DMA-BUF format, which wlroots offers only when it renders on a GPU"
                 << (access("/dev/dri", F_OK) == 0 ? "" : ", and there is no /dev/dri here");
  }
  ASSERT_EQ(moving_feed_problem(WIDTH, HEIGHT, 15s), "") << run.server->output() << run.portal_output();
  EXPECT_TRUE(run.server->wait_for_output("Desktop portal: the PC allowed the remote control\n", 1s))
      << run.server->output();
  const auto health = nlohmann::json::parse(http_request("GET", "/api/health").body, nullptr, false);
  EXPECT_EQ(health.is_object() ? health.value("consent", "") : "", "allowed") << health.dump();
}

// Whether or not the backend can cast here: the start-up lines name the
// portal's screen cast and uinput, and the server outlives the portal and
// the compositor.
TEST(SwayPortal, TheStartUpLinesNameTheScreenCastAndTheServerOutlivesPortalAndCompositor) {
  SwayRun run;
  SKIP_WITHOUT_SWAY_PORTAL(run);
  ASSERT_TRUE(run.start_server()) << run.server->output();
  EXPECT_TRUE(run.server->wait_for_output(CAST_LINE, 5s)) << run.server->output();
  EXPECT_TRUE(uinput_or_why(input_line(run.server->output()))) << run.server->output();

  MjpegClient viewer;
  ASSERT_EQ(viewer.head().status, 200);
  viewer.next_part(2s);
  run.kill_portal();
  // The portal is asked again when its picture is gone or was never had.
  EXPECT_TRUE(run.server->wait_for_output("Desktop portal unavailable: ", 10s)) << run.server->output();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(run.server->running()) << run.server->output();
  EXPECT_EQ(health_status(), "200");

  run.session.kill_compositor();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(run.server->running()) << run.server->output();
  EXPECT_EQ(health_status(), "200");
  MjpegClient later;
  EXPECT_EQ(later.head().status, 200);
  EXPECT_TRUE(run.server->running()) << run.server->output();
}

}  // namespace
}  // namespace vt::test
