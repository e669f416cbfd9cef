// The server process on its own: how it is started, and the stop sequence
// with and without force.

#include "launcher/server_process.h"
#include "support/launcher_harness.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace vt::launcher {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

class ServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = dir_.path() / "standin.log";
    setenv("VT_STANDIN_LOG", log_.c_str(), 1);
    fs::create_directories(dir_.path() / "program dir");
  }
  void TearDown() override { unsetenv("VT_STANDIN_LOG"); }

  std::unique_ptr<ServerProcess> spawn(const fs::path& exe) {
    int error = -1;
    auto process = ServerProcess::spawn({exe, {"--run-server"}}, dir_.path() / "program dir", error);
    EXPECT_TRUE(process) << "errno " << error;
    return process;
  }

  bool wait_for_log_lines(size_t count) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (read_lines(log_).size() < count) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  TempDir dir_;
  fs::path log_;
};

TEST_F(ServerProcessTest, StartsInItsOwnGroupFromTheProgramDirectory) {
  auto process = spawn(standin_serve());
  ASSERT_TRUE(process);
  ASSERT_TRUE(wait_for_log_lines(1));
  std::istringstream line(read_lines(log_)[0]);
  std::string word, cwd_and_args;
  pid_t pid = 0, pgid = 0;
  line >> word >> pid >> pgid;
  std::getline(line, cwd_and_args);
  EXPECT_EQ(pid, process->pid());
  EXPECT_EQ(pgid, process->pid());
  EXPECT_NE(pgid, getpgrp());
  EXPECT_EQ(cwd_and_args, " " + (dir_.path() / "program dir").string() + " --run-server");
  EXPECT_FALSE(process->has_ended());
  EXPECT_TRUE(process->stop());
  EXPECT_TRUE(no_children_left());
}

TEST_F(ServerProcessTest, BreakEventEndsAServerThatHonoursIt) {
  auto process = spawn(standin_serve());
  ASSERT_TRUE(process);
  ASSERT_TRUE(wait_for_log_lines(1));
  EXPECT_TRUE(process->stop());
  const auto lines = read_lines(log_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "sigint " + std::to_string(process->pid()));
  EXPECT_TRUE(no_children_left());
}

TEST_F(ServerProcessTest, ServerIgnoringTheBreakEventIsKilledAfterTheGracePeriod) {
  auto process = spawn(standin_ignore_int());
  ASSERT_TRUE(process);
  ASSERT_TRUE(wait_for_log_lines(1));
  const auto started = Clock::now();
  EXPECT_TRUE(process->stop());
  const auto waited = Clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  EXPECT_LT(waited, std::chrono::milliseconds(5500));
  EXPECT_TRUE(no_children_left());
}

TEST_F(ServerProcessTest, EndedProcessIsSeenAndReaped) {
  auto process = spawn(standin_exit_now());
  ASSERT_TRUE(process);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!process->has_ended() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(process->has_ended());
  EXPECT_TRUE(no_children_left());
  EXPECT_TRUE(process->stop());
}

TEST_F(ServerProcessTest, StartsWithDefaultSignalHandlingWhateverTheLauncherIgnores) {
  // A launcher started with SIGINT ignored (as under nohup-like wrappers) must
  // still be able to stop its server with it.
  signal(SIGINT, SIG_IGN);
  auto process = spawn(standin_serve());
  signal(SIGINT, SIG_DFL);
  ASSERT_TRUE(process);
  ASSERT_TRUE(wait_for_log_lines(1));
  const auto started = Clock::now();
  EXPECT_TRUE(process->stop());
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(2500));
  EXPECT_EQ(read_lines(log_).size(), 2u);
}

TEST_F(ServerProcessTest, ForgottenUnreapedProcessLeavesNoZombie) {
  auto process = spawn(standin_serve());
  ASSERT_TRUE(process);
  const pid_t pid = process->pid();
  kill(pid, SIGKILL);
  process.reset();
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!no_children_left() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(no_children_left());
}

class UnspawnablePath : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Paths, UnspawnablePath, ::testing::Values("missing", "not-executable", "directory"));

TEST_P(UnspawnablePath, SpawnReportsTheFailure) {
  TempDir dir;
  const std::string kind = GetParam();
  fs::path exe = dir.path() / "velmora-server";
  if (kind == "not-executable") {
    std::ofstream(exe) << "#!/bin/sh\nexit 0\n";
    fs::permissions(exe, fs::perms::owner_read | fs::perms::owner_write);
  } else if (kind == "directory") {
    fs::create_directories(exe);
  }
  int error = 0;
  auto process = ServerProcess::spawn({exe, {"--run-server"}}, dir.path(), error);
  EXPECT_FALSE(process);
  EXPECT_NE(error, 0);
  EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace vt::launcher
