// Run-mode choice, the app data directory and the program directories.

#include "engine/config.h"
#include "engine/paths.h"
#include "engine/run_mode.h"
#include "tests/support/case_name.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <vector>

namespace vt {
namespace {

namespace fs = std::filesystem;

struct ModeCase {
  std::vector<const char*> args;
  bool server;
};

class RunMode : public testing::TestWithParam<ModeCase> {};

TEST_P(RunMode, OnlyAnExactFirstArgumentRunsTheServer) {
  auto args = GetParam().args;
  args.insert(args.begin(), "velmora-tandrix");
  EXPECT_EQ(wants_server_mode(static_cast<int>(args.size()), args.data()), GetParam().server);
}

INSTANTIATE_TEST_SUITE_P(Table, RunMode,
                         testing::Values(ModeCase{{}, false}, ModeCase{{"--run-server"}, true},
                                         ModeCase{{"--run-server", "extra", "--x"}, true},
                                         ModeCase{{"--RUN-SERVER"}, false}, ModeCase{{"--run-server="}, false},
                                         ModeCase{{"-v", "--run-server"}, false}, ModeCase{{""}, false},
                                         ModeCase{{"run-server"}, false}),
    test::case_names([](const ModeCase& c) {
                           std::string text = c.args.empty() ? "no arguments" : "";
                           for (const char* arg : c.args) text += std::string(arg) + " ";
                           return text;
                         }));

struct DataDirCase {
  bool windows;
  const char* appdata;  // nullptr: unset
  const char* want;     // relative to the home directory unless absolute
};

class AppDataDir : public testing::TestWithParam<DataDirCase> {};

TEST_P(AppDataDir, FollowsThePlatformRule) {
  const auto c = GetParam();
  const fs::path home = "/home/ayla";
  const fs::path want = fs::path(c.want).is_absolute() ? fs::path(c.want) : home / c.want;
  EXPECT_EQ(app_data_dir_for(c.windows, c.appdata, home), want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AppDataDir,
    testing::Values(DataDirCase{true, "/roaming", "/roaming/Velmora/Tandrix"}, DataDirCase{true, "", ".velmora_tandrix"},
                    DataDirCase{true, nullptr, ".velmora_tandrix"},
                    DataDirCase{false, "/roaming", ".velmora_tandrix"},
                    DataDirCase{false, nullptr, ".velmora_tandrix"}),
    test::case_names([](const DataDirCase& c) {
      return test::describe(c.windows ? "windows" : "linux", "appdata",
                            c.appdata == nullptr ? "unset" : *c.appdata == 0 ? "empty" : c.appdata);
    }));

class HomeSandbox : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vt-home-XXXXXX";
    home_ = mkdtemp(tmpl);
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    fs::permissions(home_, fs::perms::owner_all);
    fs::remove_all(home_);
  }
  fs::path home_;
  std::string old_home_;
};

TEST_F(HomeSandbox, CreatedOnEveryCallAndStable) {
  const fs::path first = Config::get_app_data_dir();
  EXPECT_EQ(first, home_ / ".velmora_tandrix");
  EXPECT_TRUE(fs::is_directory(first));
  // Removed behind its back, the next call makes it again: nothing is cached.
  fs::remove(first);
  EXPECT_EQ(Config::get_app_data_dir(), first);
  EXPECT_TRUE(fs::is_directory(first));
}

TEST_F(HomeSandbox, MissingParentsAreCreated) {
  setenv("HOME", (home_ / "a" / "b").c_str(), 1);
  EXPECT_EQ(Config::get_app_data_dir(), home_ / "a" / "b" / ".velmora_tandrix");
  EXPECT_TRUE(fs::is_directory(home_ / "a" / "b" / ".velmora_tandrix"));
}

TEST_F(HomeSandbox, UncreatableDirectoryFailsWithoutFallback) {
  // A file where the directory should be cannot be turned into one, not even by root.
  setenv("HOME", (home_ / "plainfile").c_str(), 1);
  std::ofstream(home_ / "plainfile") << "x";
  EXPECT_THROW(Config::get_app_data_dir(), fs::filesystem_error);
}

TEST(ProgramLocation, BuildTreeAndInstalledLayouts) {
  char tmpl[] = "/tmp/vt-loc-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  fs::create_directories(root / "src");
  fs::create_directories(root / "build");
  fs::create_directories(root / "prefix" / "bin");
  fs::create_directories(root / "prefix" / "share" / "velmora-tandrix");
  fs::create_directories(root / "bare");

  const auto dev = locate_program(root / "build" / "velmora-tandrix", root / "build", root / "src");
  EXPECT_FALSE(dev.packaged);
  EXPECT_EQ(dev.program_dir, root / "src");
  EXPECT_EQ(dev.resource_dir, root / "src");

  const auto installed = locate_program(root / "prefix" / "bin" / "velmora-tandrix", root / "build", root / "src");
  EXPECT_TRUE(installed.packaged);
  EXPECT_EQ(installed.program_dir, root / "prefix" / "bin");
  EXPECT_EQ(installed.resource_dir, root / "prefix" / "share" / "velmora-tandrix");

  const auto bare = locate_program(root / "bare" / "velmora-tandrix", root / "build", root / "src");
  EXPECT_TRUE(bare.packaged);
  EXPECT_EQ(bare.program_dir, root / "bare");
  EXPECT_EQ(bare.resource_dir, root / "bare");
  fs::remove_all(root);
}

}  // namespace
}  // namespace vt
