// The launcher's settings made from where the program lies: an installed
// layout on disk, and what the window then shows and starts.

#include "engine/paths.h"
#include "support/launcher_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vt::launcher {
namespace {

using namespace testing;

struct Layout {
  const char* name;
  const char* exe;     // relative to the root of the installation
  const char* assets;  // where the pictures are installed, relative to the root
};

class InstalledLayout : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    log_ = root_.path() / "standin.log";
    setenv("VT_STANDIN_LOG", log_.c_str(), 1);
  }
  void TearDown() override {
    // The launcher goes first, since a test that failed midway may leave its server running and
    // the check below would then report it.
    launcher_.reset();
    EXPECT_TRUE(no_children_left());
    unsetenv("VT_STANDIN_LOG");
  }

  TempDir root_;
  fs::path log_;
  std::unique_ptr<ServerLauncher> launcher_;
};

INSTANTIATE_TEST_SUITE_P(
    Layouts, InstalledLayout,
    ::testing::Values(Layout{"DataDirectoryBesideBin", "bin/velmora-tandrix", "share/velmora-tandrix/assets"},
                      Layout{"EverythingInOneDirectory", "app/velmora-tandrix", "app/assets"}),
    [](const ::testing::TestParamInfo<Layout>& param_info) { return std::string(param_info.param.name); });

TEST_P(InstalledLayout, WindowShowsTheInstalledPicturesAndStartRunsTheProgramFromItsDirectory) {
  const Layout& layout = GetParam();
  const fs::path exe = root_.path() / layout.exe;
  const fs::path assets = root_.path() / layout.assets;
  fs::create_directories(exe.parent_path());
  fs::create_directories(assets);
  // Copied into the layout, so the directory in the log can be traced back to the installed
  // program.
  fs::copy_file(standin_serve(), exe);
  fs::copy_file(source_assets_dir() / "icon.ico", assets / "icon.ico");
  fs::copy_file(source_assets_dir() / "velmora.png", assets / "velmora.png");

  const ProgramPaths paths = locate_program(exe, {}, {});
  LauncherSettings settings = LauncherSettings::for_program(exe, paths);
  // Look and language are fixed here so that the result does not hang on the defaults of
  // for_program.
  settings.light_mode = false;
  settings.lang = "en";
  launcher_ = std::make_unique<ServerLauncher>(std::move(settings));
  ServerLauncher& l = *launcher_;
  EXPECT_FALSE(l.root->windowIcon().isNull());
  ASSERT_TRUE(l.logo_img);
  EXPECT_EQ(l.logo_img->size(), QSize(32, 32));

  click(l.start_btn);
  ASSERT_TRUE(wait_until([&] { return l.server_running; }, 3000));
  const auto lines = read_lines(log_);
  // A second line would mean that one click started two servers or that the server was already
  // told to stop.
  ASSERT_EQ(lines.size(), 1u);
  const std::string pid = std::to_string(l.proc->pid());
  // The pid appears twice because the server leads its own process group. In the first layout the
  // directory is the root's bin, not the root itself.
  EXPECT_EQ(lines[0], "start " + pid + " " + pid + " " + exe.parent_path().string() + " --run-server");
  ASSERT_TRUE(click_stop_and_wait(l));
}

TEST(LauncherSettingsTest, WithoutItsPicturesTheWindowStillOpensAndStarts) {
  TempDir root;
  const fs::path exe = root.path() / "bin" / "velmora-tandrix";
  fs::create_directories(exe.parent_path());
  fs::copy_file(standin_serve(), exe);
  LauncherSettings settings = LauncherSettings::for_program(exe, locate_program(exe, {}, {}));
  settings.light_mode = false;
  settings.lang = "en";
  unsetenv("VT_STANDIN_LOG");
  ServerLauncher l(std::move(settings));
  EXPECT_FALSE(l.logo_img);
  click(l.start_btn);
  EXPECT_TRUE(wait_until([&] { return l.server_running; }, 3000));
  // The launcher is still alive at the next check, so the server has to be stopped explicitly
  // before it.
  EXPECT_TRUE(click_stop_and_wait(l));
  EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace vt::launcher
