// The real executable under a private Xvfb, as a person would use it: start it
// plainly, click START, see Online while the server answers on port 8000,
// close the window, and find no server process left.

#include "support/x_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace vt::launcher::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Dark look (no desktop session is there to ask for light).
constexpr uint32_t kAccent = 0x00d4aa;
constexpr uint32_t kSuccess = 0x00d68f;
constexpr uint32_t kDanger = 0xff5c5c;

template <typename Pred>
bool poll_until(Pred done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class LauncherEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char home_template[] = "/tmp/vt-e2e-home-XXXXXX";
    ASSERT_TRUE(mkdtemp(home_template));
    home_ = home_template;
    fs::create_directories(home_ / ".velmora_tandrix");
    std::ofstream(home_ / ".velmora_tandrix" / "intro_shown") << "1";
    ASSERT_TRUE(display_.ok()) << "Xvfb did not start";
  }
  void TearDown() override {
    if (launcher_pid_ > 0 && process_exists(launcher_pid_)) {
      kill(launcher_pid_, SIGKILL);
      wait_child(launcher_pid_, std::chrono::seconds(5));
    }
    // A server left by a launcher killed above came to this process (the
    // subreaper); ended here, it cannot hold port 8000 for the next test.
    for (const pid_t child : children_of(getpid())) {
      if (command_line_of(child).find("--run-server") == std::string::npos) continue;
      kill(child, SIGKILL);
      wait_child(child, std::chrono::seconds(5));
    }
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  std::vector<std::string> launcher_env() const {
    return {"DISPLAY=" + display_.name(), "HOME=" + home_.string(), "QT_QPA_PLATFORM=xcb",
            "LANG=en_US.UTF-8", "LC_ALL=", "LC_MESSAGES=", "DBUS_SESSION_BUS_ADDRESS=",
            "XDG_RUNTIME_DIR="};
  }

  pid_t start_launcher(int stdout_fd = -1) {
    launcher_pid_ = spawn_program(VT_LAUNCHER_EXE, {}, launcher_env(), stdout_fd);
    return launcher_pid_;
  }

  // Starts the launcher, waits for its window and clicks START; returns the
  // window once it shows Online.
  std::optional<PrivateDisplay::Window> start_and_go_online(int stdout_fd = -1) {
    if (start_launcher(stdout_fd) <= 0) return std::nullopt;
    std::optional<PrivateDisplay::Window> window;
    if (!poll_until([&] { return (window = display_.find_window("Velmora Tandrix")).has_value(); },
                    std::chrono::seconds(15))) {
      return std::nullopt;
    }
    std::optional<Point> start;
    if (!poll_until(
            [&] {
              start = find_solid_block(display_.capture(*window), window->width, window->height, kAccent, 16);
              return start.has_value();
            },
            std::chrono::seconds(10))) {
      return std::nullopt;
    }
    display_.click(window->x + start->x + 40, window->y + start->y + 12);
    if (!poll_until([&] { return count_colour(display_.capture(*window), kSuccess) > 40; }, std::chrono::seconds(5))) {
      return std::nullopt;
    }
    return window;
  }

  fs::path home_;
  PrivateDisplay display_;
  pid_t launcher_pid_ = -1;
};

TEST_F(LauncherEndToEnd, StartServesOnPort8000AndClosingLeavesNoServer) {
  ASSERT_GT(start_launcher(), 0);
  std::optional<PrivateDisplay::Window> window;
  ASSERT_TRUE(poll_until([&] { return (window = display_.find_window("Velmora Tandrix")).has_value(); },
                         std::chrono::seconds(15)));
  EXPECT_EQ(window->width, 800);
  EXPECT_EQ(window->height, 500);
  // Centred on the 1280 by 800 screen.
  EXPECT_EQ(window->x, 240);
  EXPECT_EQ(window->y, 150);

  // START is the one solid block of the accent colour.
  std::optional<Point> start;
  ASSERT_TRUE(poll_until(
      [&] {
        const auto pixels = display_.capture(*window);
        start = find_solid_block(pixels, window->width, window->height, kAccent, 16);
        return start.has_value() && count_colour(pixels, kDanger) > 0;
      },
      std::chrono::seconds(10)));
  EXPECT_FALSE(port_answers(8000));
  display_.click(window->x + start->x + 40, window->y + start->y + 12);

  ASSERT_TRUE(poll_until([&] { return count_colour(display_.capture(*window), kSuccess) > 40; },
                         std::chrono::seconds(5)))
      << "the window never showed Online";
  std::string body;
  const auto status = http_get(8000, "/api/health", &body);
  ASSERT_TRUE(status) << "nothing answers on port 8000 while the window says Online";
  EXPECT_EQ(*status, 200);
  EXPECT_NE(body.find('{'), std::string::npos) << body;
  // Still Online after the health check.
  EXPECT_GT(count_colour(display_.capture(*window), kSuccess), 40u);

  const auto children = children_of(launcher_pid_);
  ASSERT_EQ(children.size(), 1u);
  const pid_t server = children[0];
  EXPECT_NE(command_line_of(server).find("--run-server"), std::string::npos);
  EXPECT_EQ(getpgid(server), server);

  display_.request_close(*window);
  const auto exit = wait_child(launcher_pid_, std::chrono::seconds(10));
  ASSERT_TRUE(exit) << "the launcher did not end after its window was closed";
  EXPECT_TRUE(WIFEXITED(*exit));
  EXPECT_EQ(WEXITSTATUS(*exit), 0);
  launcher_pid_ = -1;
  EXPECT_FALSE(process_exists(server)) << "server process " << server << " outlived the launcher";
  EXPECT_FALSE(port_answers(8000));
  EXPECT_FALSE(display_.find_window("Velmora Tandrix"));
}

TEST_F(LauncherEndToEnd, TerminationSignalClosesTheWindowAndStopsTheServer) {
  const auto window = start_and_go_online();
  ASSERT_TRUE(window);
  // Online comes 1.5 s after the spawn; a busy machine may take longer to listen.
  ASSERT_TRUE(poll_until([] { return http_get(8000, "/api/health").has_value(); }, std::chrono::seconds(10)));
  const auto children = children_of(launcher_pid_);
  ASSERT_EQ(children.size(), 1u);
  // As a terminal's Ctrl+C or a logout would.
  kill(launcher_pid_, SIGTERM);
  const auto exit = wait_child(launcher_pid_, std::chrono::seconds(10));
  ASSERT_TRUE(exit);
  EXPECT_TRUE(WIFEXITED(*exit));
  EXPECT_EQ(WEXITSTATUS(*exit), 0);
  launcher_pid_ = -1;
  EXPECT_FALSE(process_exists(children[0]));
  EXPECT_FALSE(port_answers(8000));
}

TEST_F(LauncherEndToEnd, ServerStartedWithAnOutputNobodyReadsStaysOnline) {
  // The launcher's standard output is a pipe whose reader is gone, as after
  // `velmora-tandrix | head -n 1`; the server prints its start-up lines there.
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  close(ends[0]);
  const auto window = start_and_go_online(ends[1]);
  close(ends[1]);
  ASSERT_TRUE(window) << "the window never showed Online";
  const auto children = children_of(launcher_pid_);
  ASSERT_EQ(children.size(), 1u);
  const auto status = http_get(8000, "/api/health");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 200);
  // Past the first liveness poll, still Online and still serving.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(process_exists(children[0]));
  EXPECT_GT(count_colour(display_.capture(*window), kSuccess), 40u);
  EXPECT_TRUE(http_get(8000, "/api/health"));

  display_.request_close(*window);
  const auto exit = wait_child(launcher_pid_, std::chrono::seconds(10));
  ASSERT_TRUE(exit);
  EXPECT_TRUE(WIFEXITED(*exit));
  EXPECT_EQ(WEXITSTATUS(*exit), 0);
  launcher_pid_ = -1;
  EXPECT_FALSE(process_exists(children[0]));
}

TEST_F(LauncherEndToEnd, ASecondLauncherBringsTheFirstForwardAndStartsNoServer) {
  ASSERT_GT(start_launcher(), 0);
  std::optional<PrivateDisplay::Window> window;
  ASSERT_TRUE(poll_until([&] { return (window = display_.find_window("Velmora Tandrix")).has_value(); },
                         std::chrono::seconds(15)));
  ASSERT_TRUE(poll_until(
      [&] { return find_solid_block(display_.capture(*window), window->width, window->height, kAccent, 16).has_value(); },
      std::chrono::seconds(10)));
  // Another program's window lies over the launcher.
  constexpr uint32_t kCover = 0x345678;
  display_.cover(*window, kCover);
  const size_t area = static_cast<size_t>(window->width) * window->height;
  ASSERT_TRUE(poll_until([&] { return count_colour(display_.capture(*window), kCover) == area; },
                         std::chrono::seconds(3)));

  const pid_t second = spawn_program(VT_LAUNCHER_EXE, {}, launcher_env());
  ASSERT_GT(second, 0);
  const auto exit = wait_child(second, std::chrono::seconds(10));
  ASSERT_TRUE(exit) << "the second launcher did not end";
  EXPECT_TRUE(WIFEXITED(*exit));
  EXPECT_EQ(WEXITSTATUS(*exit), 0);

  // The first launcher's window is in front again, START and all.
  EXPECT_TRUE(poll_until(
      [&] {
        const auto pixels = display_.capture(*window);
        return count_colour(pixels, kCover) == 0 &&
               find_solid_block(pixels, window->width, window->height, kAccent, 16).has_value();
      },
      std::chrono::seconds(5)))
      << "the first launcher's window stayed covered";
  EXPECT_TRUE(children_of(launcher_pid_).empty());
  EXPECT_FALSE(port_answers(8000));

  // Only the first window exists, and it still works.
  display_.request_close(*window);
  const auto first_exit = wait_child(launcher_pid_, std::chrono::seconds(10));
  ASSERT_TRUE(first_exit);
  EXPECT_EQ(WEXITSTATUS(*first_exit), 0);
  launcher_pid_ = -1;
  EXPECT_FALSE(display_.find_window("Velmora Tandrix"));
}

}  // namespace
}  // namespace vt::launcher::testing

int main(int argc, char** argv) {
  // Port 8000 is fixed: take a network of our own so that no other test's
  // server is in the way. Without the right to do so the test is serialised
  // with the others by its CTest resource lock.
  vt::launcher::testing::enter_private_network();
  vt::launcher::testing::become_subreaper();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
