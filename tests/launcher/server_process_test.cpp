// The server process on its own: how it is started, and the stop sequence
// with and without force.

#include "launcher/server_process.h"
#include "support/launcher_harness.h"

#include <fcntl.h>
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
    // The space in the name shows whether the directory reaches the child in one piece.
    fs::create_directories(dir_.path() / "program dir");
  }
  void TearDown() override { unsetenv("VT_STANDIN_LOG"); }

  std::unique_ptr<ServerProcess> spawn(const fs::path& exe) {
    // A failed spawn that leaves the variable untouched shows up as -1 in the message.
    int error = -1;
    auto process = ServerProcess::spawn({exe, {"--run-server"}}, dir_.path() / "program dir", error);
    EXPECT_TRUE(process) << "errno " << error;
    return process;
  }

  // Polls until the log holds at least this many lines, or gives up after five seconds. Callers
  // assert the result before they index into the lines.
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
  // The directory contains a space, so the rest of the line is taken whole instead of word by
  // word. It keeps the blank after the group id, hence the leading blank in the expected text.
  std::getline(line, cwd_and_args);
  EXPECT_EQ(pid, process->pid());
  EXPECT_EQ(pgid, process->pid());
  // A pid equal to its group id makes the child a group leader, so a signal to that group does not
  // reach the test process.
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
  // One line from the start and one from SIGINT; a child killed outright could not have written
  // the second.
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
  // The lower bound shows that force was not used early, the upper one that stop does not hang on
  // a server that ignores it.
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
  // Checked before stop is called, so has_ended itself must have reaped the child by now.
  EXPECT_TRUE(no_children_left());
  // Stopping a process that is already gone and reaped still counts as success.
  EXPECT_TRUE(process->stop());
}

TEST_F(ServerProcessTest, StartsWithDefaultSignalHandlingWhateverTheLauncherIgnores) {
  // A launcher started with SIGINT ignored (as under nohup-like wrappers) must
  // still be able to stop its server with it.
  signal(SIGINT, SIG_IGN);
  auto process = spawn(standin_serve());
  // Put back before the first assertion, because a failing ASSERT returns at once and would leave
  // SIGINT ignored for the rest of the process. An ignored signal stays ignored across exec,
  // unlike one with a handler, so spawn has to reset it for the child.
  signal(SIGINT, SIG_DFL);
  ASSERT_TRUE(process);
  ASSERT_TRUE(wait_for_log_lines(1));
  const auto started = Clock::now();
  EXPECT_TRUE(process->stop());
  // Well below the 2.9 s a forced stop takes at least, so the server must have ended by the
  // signal.
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(2500));
  EXPECT_EQ(read_lines(log_).size(), 2u);
}

TEST_F(ServerProcessTest, ForgottenUnreapedProcessLeavesNoZombie) {
  auto process = spawn(standin_serve());
  ASSERT_TRUE(process);
  const pid_t pid = process->pid();
  // Signalled directly and not through the object, which is then destroyed without having been
  // asked whether the child ended.
  kill(pid, SIGKILL);
  process.reset();
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!no_children_left() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(no_children_left());
}

// One of this process's standard descriptors changed for the length of a
// spawn, then put back.
class StandardStreamChange {
 public:
  // The copy gets a number of 10 or higher, clear of the standard descriptors, and is closed on
  // exec so the server does not inherit it. If fd is not open, saved_ becomes -1 and there is
  // nothing to restore.
  explicit StandardStreamChange(int fd) : fd_(fd), saved_(fcntl(fd, F_DUPFD_CLOEXEC, 10)) {}
  ~StandardStreamChange() { restore(); }
  // A copy would close the same saved descriptor a second time.
  StandardStreamChange(const StandardStreamChange&) = delete;
  StandardStreamChange& operator=(const StandardStreamChange&) = delete;
  // Works once: saved_ is -1 afterwards, so the destructor does nothing after an explicit call.
  // dup2 also clears the close-on-exec flag on fd_.
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }

 private:
  int fd_;
  int saved_;
};

// Reads through /proc what a descriptor of another process refers to; one that is not open there
// gives "(none)".
std::string link_of(pid_t pid, int fd) {
  std::error_code ec;
  const auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
  return ec ? "(none)" : target.string();
}

// How the launcher's own standard descriptor `fd` is left when it spawns, and
// what the server must then find on it: a descriptor the server would start
// without is held by the null device, never left free for its first socket;
// one it would get is passed on as it is.
struct StreamCase {
  const char* name;
  int fd;
  enum { Closed, CloseOnExec, File } launcher_side;
  bool expect_null;
};

// Takes WithParamInterface because TestWithParam would bring in a second Test base beside the
// fixture's.
class StandardStreamOfTheServer : public ServerProcessTest, public ::testing::WithParamInterface<StreamCase> {};

INSTANTIATE_TEST_SUITE_P(
    Streams, StandardStreamOfTheServer,
    ::testing::Values(StreamCase{"StdinClosed", STDIN_FILENO, StreamCase::Closed, true},
                      StreamCase{"StdoutClosed", STDOUT_FILENO, StreamCase::Closed, true},
                      StreamCase{"StderrClosed", STDERR_FILENO, StreamCase::Closed, true},
                      StreamCase{"StdoutCloseOnExec", STDOUT_FILENO, StreamCase::CloseOnExec, true},
                      StreamCase{"StdoutToAFile", STDOUT_FILENO, StreamCase::File, false},
                      StreamCase{"StderrToAFile", STDERR_FILENO, StreamCase::File, false}),
    [](const ::testing::TestParamInfo<StreamCase>& param_info) { return std::string(param_info.param.name); });

TEST_P(StandardStreamOfTheServer, IsHeldByTheNullDeviceOnlyWhenTheServerWouldHaveNone) {
  const StreamCase& c = GetParam();
  const fs::path file = dir_.path() / "launcher-output.txt";
  // Declared outside the block so that the process outlives the stream change, and the checks
  // below run with the real streams back in place.
  std::unique_ptr<ServerProcess> process;
  {
    StandardStreamChange change(c.fd);
    if (c.launcher_side == StreamCase::Closed) {
      close(c.fd);
    } else if (c.launcher_side == StreamCase::CloseOnExec) {
      // The descriptor stays open here but vanishes at exec, so the server would be as badly off
      // as with a closed one.
      fcntl(c.fd, F_SETFD, FD_CLOEXEC);
    } else {
      const int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(out, 0);
      // The duplicate does not carry O_CLOEXEC, so the server inherits the file on this number
      // while the original stays out of it.
      dup2(out, c.fd);
      close(out);
    }
    int error = -1;
    process = ServerProcess::spawn({standin_serve(), {"--run-server"}}, dir_.path(), error);
  }
  ASSERT_TRUE(process);
  ASSERT_TRUE(wait_for_log_lines(1));
  EXPECT_EQ(link_of(process->pid(), c.fd), c.expect_null ? "/dev/null" : file.string());
  // The launcher's own view of the process is not lent a standard descriptor.
  EXPECT_TRUE(process->exit_fd() == -1 || process->exit_fd() > STDERR_FILENO) << process->exit_fd();
  EXPECT_TRUE(process->stop());
  EXPECT_TRUE(no_children_left());
}

TEST_F(ServerProcessTest, ServerWritingToAStandardOutputNobodyReadsLivesOn) {
  // The launcher's output is a pipe whose reader went away, as with a
  // terminal pipeline that ended or a log collector that restarted.
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  // With the only read end closed, writing gives EPIPE. Both ends are close-on-exec, so the child
  // cannot hold a reader open by accident.
  close(ends[0]);
  std::unique_ptr<ServerProcess> process;
  {
    StandardStreamChange change(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    process = spawn(standin_log_lines());
  }
  close(ends[1]);
  ASSERT_TRUE(process);
  ASSERT_TRUE(wait_for_log_lines(2)) << "the server never wrote, or died of its first line";
  // SIGPIPE's default action would have killed the server inside the write, before it could log
  // this line.
  EXPECT_EQ(read_lines(log_)[1], "write-failed " + std::to_string(EPIPE));
  // Leaves time for a death shortly after the failed write to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(process->has_ended());
  // And it still ends by the break event, not by force.
  const auto started = Clock::now();
  EXPECT_TRUE(process->stop());
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(2500));
  EXPECT_EQ(read_lines(log_).back(), "sigint " + std::to_string(process->pid()));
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
    // Replaces the whole mode, so no execute bit is left for anyone.
    fs::permissions(exe, fs::perms::owner_read | fs::perms::owner_write);
  } else if (kind == "directory") {
    fs::create_directories(exe);
  }
  // Starts at 0, unlike in the fixture's helper, so a nonzero value must come from spawn. For
  // "missing" nothing is created at the path.
  int error = 0;
  auto process = ServerProcess::spawn({exe, {"--run-server"}}, dir.path(), error);
  EXPECT_FALSE(process);
  EXPECT_NE(error, 0);
  // A child made for the failed attempt must already have been reaped, as there is no object left
  // to do it.
  EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace vt::launcher
