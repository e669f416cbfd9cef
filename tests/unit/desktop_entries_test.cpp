// Which installed program opens a URI scheme, read from a desktop database
// made in a temporary folder.

#include "platform/linux/cursor_shape.h"
#include "platform/linux/xdg_desktop_entries.h"
#include "tests/support/case_name.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vt::platform {
namespace {

namespace fs = std::filesystem;
using vt::test::TempDir;

class DesktopDatabase : public testing::Test {
 protected:
  DesktopDatabase() {
    dirs_.config = {dir_.path() / "config", dir_.path() / "etc"};
    dirs_.data = {dir_.path() / "home", dir_.path() / "usr"};
    for (const auto& d : dirs_.config) fs::create_directories(d);
    for (const auto& d : dirs_.data) fs::create_directories(d / "applications");
  }
  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  void entry(const fs::path& data, const std::string& id, const std::string& extra) {
    write(data / "applications" / id, "[Desktop Entry]\nType=Application\nName=x\nExec=/bin/true %u\n" + extra);
  }
  std::optional<std::string> steam() const { return xdg::find_handler(dirs_, "x-scheme-handler/steam"); }

  TempDir dir_;
  xdg::Dirs dirs_;
};

TEST_F(DesktopDatabase, EmptyHasNoHandler) { EXPECT_EQ(steam(), std::nullopt); }

TEST_F(DesktopDatabase, EntryListingTheTypeIsTheHandler) {
  entry(dirs_.data[1], "other.desktop", "MimeType=text/plain;\n");
  entry(dirs_.data[1], "steam.desktop", "MimeType=text/plain;x-scheme-handler/steam;\n");
  EXPECT_EQ(steam(), "steam.desktop");
}

TEST_F(DesktopDatabase, EntryInASubfolderHasADashedId) {
  entry(dirs_.data[0], "valve/steam.desktop", "MimeType=x-scheme-handler/steam\n");
  EXPECT_EQ(steam(), "valve-steam.desktop");
}

TEST_F(DesktopDatabase, DefaultOfMimeappsListComesFirst) {
  entry(dirs_.data[1], "a.desktop", "MimeType=x-scheme-handler/steam;\n");
  entry(dirs_.data[1], "b.desktop", "");
  write(dirs_.config[0] / "mimeapps.list", "[Default Applications]\nx-scheme-handler/steam=gone.desktop;b.desktop;\n");
  EXPECT_EQ(steam(), "b.desktop");
}

TEST_F(DesktopDatabase, DefaultNamingNoInstalledEntryIsNoHandler) {
  write(dirs_.config[0] / "mimeapps.list", "[Default Applications]\nx-scheme-handler/steam=steam.desktop\n");
  EXPECT_EQ(steam(), std::nullopt);
}

TEST_F(DesktopDatabase, AddedAssociationCounts) {
  entry(dirs_.data[0], "b.desktop", "");
  write(dirs_.data[0] / "applications/mimeapps.list", "[Added Associations]\nx-scheme-handler/steam=b.desktop;\n");
  EXPECT_EQ(steam(), "b.desktop");
}

TEST_F(DesktopDatabase, RemovedAssociationHidesAnEntryOfLowerPriority) {
  entry(dirs_.data[1], "steam.desktop", "MimeType=x-scheme-handler/steam;\n");
  write(dirs_.config[0] / "mimeapps.list", "[Removed Associations]\nx-scheme-handler/steam=steam.desktop;\n");
  EXPECT_EQ(steam(), std::nullopt);
}

TEST_F(DesktopDatabase, EntriesThatCannotRunAreNotHandlers) {
  entry(dirs_.data[1], "hidden.desktop", "Hidden=true\nMimeType=x-scheme-handler/steam;\n");
  entry(dirs_.data[1], "tryexec.desktop", "TryExec=/nonexistent/steam\nMimeType=x-scheme-handler/steam;\n");
  write(dirs_.data[1] / "applications/noexec.desktop", "[Desktop Entry]\nType=Application\nMimeType=x-scheme-handler/steam;\n");
  write(dirs_.data[1] / "applications/link.desktop",
        "[Desktop Entry]\nType=Link\nURL=x\nExec=x\nMimeType=x-scheme-handler/steam;\n");
  EXPECT_EQ(steam(), std::nullopt);
}

TEST_F(DesktopDatabase, UserEntryHidesTheSystemOneOfTheSameId) {
  entry(dirs_.data[1], "steam.desktop", "MimeType=x-scheme-handler/steam;\n");
  entry(dirs_.data[0], "steam.desktop", "Hidden=true\nMimeType=x-scheme-handler/steam;\n");
  EXPECT_EQ(steam(), std::nullopt);
}

TEST_F(DesktopDatabase, DesktopsOwnListComesBeforeTheCommonOne) {
  dirs_.desktops = {"xfce"};
  entry(dirs_.data[1], "a.desktop", "");
  entry(dirs_.data[1], "b.desktop", "");
  write(dirs_.config[0] / "mimeapps.list", "[Default Applications]\nx-scheme-handler/steam=a.desktop\n");
  write(dirs_.config[0] / "xfce-mimeapps.list", "[Default Applications]\nx-scheme-handler/steam=b.desktop\n");
  EXPECT_EQ(steam(), "b.desktop");
}

struct ShapeCase {
  const char* cursor;
  const char* shape;
};

class CursorShapes : public testing::TestWithParam<ShapeCase> {};

TEST_P(CursorShapes, NameGivesTheShape) { EXPECT_EQ(cursor_shape(GetParam().cursor), GetParam().shape); }

INSTANTIATE_TEST_SUITE_P(
    Table, CursorShapes,
    testing::Values(ShapeCase{"left_ptr", "arrow"}, ShapeCase{"default", "arrow"}, ShapeCase{"", "arrow"},
                    ShapeCase{"no-such-cursor", "arrow"}, ShapeCase{"xterm", "text"}, ShapeCase{"text", "text"},
                    ShapeCase{"hand2", "hand"}, ShapeCase{"pointer", "hand"}, ShapeCase{"watch", "wait"},
                    ShapeCase{"left_ptr_watch", "progress"}, ShapeCase{"crosshair", "crosshair"},
                    ShapeCase{"fleur", "move"}, ShapeCase{"not-allowed", "not-allowed"},
                    ShapeCase{"question_arrow", "help"}, ShapeCase{"sb_v_double_arrow", "ns-resize"},
                    ShapeCase{"ew-resize", "ew-resize"}, ShapeCase{"bottom_right_corner", "nwse-resize"},
                    ShapeCase{"fd_double_arrow", "nesw-resize"}, ShapeCase{"openhand", "grab"}),
    [](const testing::TestParamInfo<ShapeCase>& row) { return test::case_name(row.param.cursor); });

}  // namespace
}  // namespace vt::platform
