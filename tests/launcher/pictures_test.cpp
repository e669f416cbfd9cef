// Pictures of the launcher window in every state, in both looks and both
// languages, written under the build tree (tests/launcher/pictures) for a
// person to look at. Each picture is also checked for what it must show.

#include "support/launcher_harness.h"

#include <QApplication>

#include <gtest/gtest.h>

namespace vt::launcher {
namespace {

using namespace testing;

struct Look {
  bool light;
  const char* lang;
};

class WindowPictures : public ::testing::TestWithParam<Look> {
 protected:
  void save(QWidget* widget, const std::string& state) {
    const Look& look = GetParam();
    fs::create_directories(pictures_dir());
    const fs::path file =
        pictures_dir() / ("window-" + state + "-" + (look.light ? "light" : "dark") + "-" + look.lang + ".png");
    const QImage image = widget->grab().toImage();
    EXPECT_EQ(image.size(), QSize(800, 500));
    EXPECT_TRUE(image.save(QString::fromStdString(file.string()))) << file;
  }

  // The status dot's centre, as seen in the window.
  std::string dot_colour(ServerLauncher& l) {
    QLabel* dot = l.status_dot;
    return hex(pixel_at(dot, dot->contentsRect().center()));
  }

  bool wait_for_status(ServerLauncher& l, const std::string& key, int timeout_ms) {
    const QString text = l._t(key);
    return wait_until([&] { return l.status_text->text() == text; }, timeout_ms);
  }

  TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Looks, WindowPictures,
                         ::testing::Values(Look{false, "en"}, Look{false, "tr"}, Look{true, "en"}, Look{true, "tr"}),
                         [](const ::testing::TestParamInfo<Look>& param_info) {
                           return std::string(param_info.param.light ? "Light" : "Dark") +
                                  (std::string(param_info.param.lang) == "tr" ? "Turkish" : "English");
                         });

TEST_P(WindowPictures, EveryState) {
  const Look& look = GetParam();
  ServerLauncher l(test_settings(standin_serve(), dir_.path(), look.light, look.lang));
  const Palette& p = look.light ? LIGHT_THEME : DARK_THEME;
  pump(50);
  save(l.root, "offline");
  EXPECT_EQ(dot_colour(l), hex(p.danger));

  click(l.start_btn);
  save(l.root, "starting");
  EXPECT_EQ(dot_colour(l), hex(p.warning));

  ASSERT_TRUE(wait_for_status(l, "status_online", 3000));
  ASSERT_TRUE(wait_until([&] { return l.qr_display->isVisible(); }, 3000));
  pump(50);
  save(l.root, "online");
  EXPECT_EQ(dot_colour(l), hex(p.success));
  EXPECT_EQ(decode_qr(l.qr_image_label->grab().toImage()), l.url);

  click(l.url_label);
  save(l.root, "online-copied");
  ASSERT_TRUE(click_stop_and_wait(l));

  l.set_server_command({standin_exit_now(), {"--run-server"}});
  click(l.start_btn);
  ASSERT_TRUE(wait_for_status(l, "status_crashed", 3000));
  save(l.root, "crashed-at-start");
  EXPECT_EQ(dot_colour(l), hex(p.danger));

  l.set_server_command({dir_.path() / "missing", {"--run-server"}});
  click(l.start_btn);
  save(l.root, "failed");
  EXPECT_EQ(dot_colour(l), hex(p.danger));

  l.set_server_command({standin_die_after_3s(), {"--run-server"}});
  click(l.start_btn);
  ASSERT_TRUE(wait_for_status(l, "status_online", 3000));
  ASSERT_TRUE(wait_for_status(l, "status_crashed", 5000));
  save(l.root, "crashed-later");
  EXPECT_EQ(dot_colour(l), hex(p.warning));

  l._show_info_dialog();
  QWidget* dialog = nullptr;
  ASSERT_TRUE(wait_until(
      [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
          if (w != l.root && w->isVisible() && w->windowTitle() == l._t("info_title")) dialog = w;
        }
        return dialog != nullptr;
      },
      1000));
  pump(50);
  fs::create_directories(pictures_dir());
  const fs::path file =
      pictures_dir() / (std::string("help-") + (look.light ? "light" : "dark") + "-" + look.lang + ".png");
  const QImage picture = dialog->grab().toImage();
  EXPECT_EQ(picture.size(), QSize(580, 620));
  EXPECT_TRUE(picture.save(QString::fromStdString(file.string())));
  dialog->close();
}

}  // namespace
}  // namespace vt::launcher
