// The launcher window as built: its elements, colours, geometry, pointer and
// hover behaviour, and the language switch.

#include "launcher/ui_parts.h"
#include "support/launcher_harness.h"

#include <QGuiApplication>
#include <QLayout>
#include <QScreen>

#include <gtest/gtest.h>

#include <cstdlib>

namespace vt::launcher {
namespace {

using namespace testing;

class LauncherWindowTest : public ::testing::Test {
 protected:
  std::unique_ptr<ServerLauncher> make(bool light = false, const std::string& lang = "en") {
    return std::make_unique<ServerLauncher>(test_settings(standin_serve(), dir_.path(), light, lang));
  }
  TempDir dir_;
};

TEST_F(LauncherWindowTest, FixedSizeTitledWindowCentredOnTheScreen) {
  auto launcher = make();
  ASSERT_TRUE(launcher->root);
  EXPECT_EQ(launcher->root->size(), QSize(800, 500));
  EXPECT_EQ(launcher->root->minimumSize(), QSize(800, 500));
  EXPECT_EQ(launcher->root->maximumSize(), QSize(800, 500));
  EXPECT_EQ(launcher->root->windowTitle(), "Velmora Tandrix");
  const QSize screen = QGuiApplication::primaryScreen()->size();
  const auto [x, y] = centred_position(screen.width(), screen.height());
  EXPECT_EQ(launcher->root->pos(), QPoint(x, y));
  EXPECT_FALSE(launcher->root->windowIcon().isNull());
}

TEST_F(LauncherWindowTest, OpensInOfflineWithStartEnabledAndStopDisabled) {
  auto launcher = make();
  pump(50);
  EXPECT_EQ(launcher->status_text->text(), "Server Offline");
  EXPECT_EQ(launcher->status_sub->text(), "Press START to begin streaming");
  EXPECT_EQ(fg_name(launcher->status_text), "#ff5c5c");
  EXPECT_EQ(fg_name(launcher->status_dot), "#ff5c5c");
  EXPECT_EQ(fg_name(launcher->status_sub), "#8892a0");
  EXPECT_EQ(launcher->start_btn->item(launcher->start_rect).fill, "#00d4aa");
  EXPECT_EQ(launcher->start_btn->item(launcher->start_text).text, "START");
  EXPECT_EQ(launcher->stop_btn->item(launcher->stop_rect).fill, "#1a1f26");
  EXPECT_EQ(launcher->stop_btn->item(launcher->stop_rect).outline, "#1e2530");
  EXPECT_EQ(launcher->stop_btn->item(launcher->stop_text).fill, "#4a5568");
  EXPECT_FALSE(launcher->stop_enabled);
  EXPECT_FALSE(launcher->url_row->isVisible());
  EXPECT_TRUE(launcher->qr_placeholder->isVisible());
  EXPECT_FALSE(launcher->qr_display->isVisible());
  EXPECT_EQ(launcher->lang_btn->text(), "TR | EN");
  EXPECT_EQ(launcher->help_btn->text(), "  ?  ");
  EXPECT_EQ(launcher->footer_version->text(), "Velmora Tandrix 1.0.0-beta");
  EXPECT_EQ(launcher->footer_network->text(), "Connect from any device on the same network");
  EXPECT_FALSE(launcher->proc);
}

TEST_F(LauncherWindowTest, ElementSizesAndOrder) {
  auto launcher = make();
  pump(50);
  EXPECT_EQ(launcher->start_btn->size(), QSize(160, 44));
  EXPECT_EQ(launcher->stop_btn->size(), QSize(160, 44));
  EXPECT_EQ(launcher->right_panel->width(), 220);
  EXPECT_EQ(launcher->qr_canvas->size(), QSize(180, 180));
  QWidget* root = launcher->root;
  auto at = [root](QWidget* w) { return w->mapTo(root, QPoint(0, 0)); };
  // STOP sits 10 px right of START; the panels keep 24 px from the window
  // edges and 16 px between them.
  EXPECT_EQ(at(launcher->stop_btn).x() - at(launcher->start_btn).x(), 170);
  EXPECT_EQ(at(launcher->start_btn).y(), at(launcher->stop_btn).y());
  EXPECT_EQ(at(launcher->left_panel).x(), 24);
  EXPECT_EQ(at(launcher->right_panel).x() + 220, 800 - 24);
  EXPECT_EQ(at(launcher->right_panel).x() - (at(launcher->left_panel).x() + launcher->left_panel->width()), 16);
  EXPECT_EQ(at(launcher->left_panel).y(), 56 + 1 + 20);
  // Left panel: status above buttons above the feature pills.
  EXPECT_LT(at(launcher->status_text).y(), at(launcher->start_btn).y());
  EXPECT_LT(at(launcher->start_btn).y(), at(launcher->features_title).y());
  EXPECT_LT(at(launcher->features_title).y(), at(launcher->feature_pills[0].first).y());
  // Footer at the bottom, 12 px above the window's lower edge.
  EXPECT_EQ(at(launcher->footer_version).y() + launcher->footer_version->height(), 500 - 12);
  EXPECT_EQ(at(launcher->footer_version).x(), 24);
  // The four pills left to right.
  ASSERT_EQ(launcher->feature_pills.size(), 4u);
  const char* names[] = {"▶  Stream", "🎮  Gamepad", "🔊  Audio", "📷  OCR"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(launcher->feature_pills[i].second->text(), QString::fromUtf8(names[i]));
    if (i > 0) {
      EXPECT_EQ(at(launcher->feature_pills[i].first).x(),
                at(launcher->feature_pills[i - 1].first).x() + launcher->feature_pills[i - 1].first->width() + 8);
    }
  }
}

TEST_F(LauncherWindowTest, RoundedButtonsShowTheirFillInsideAndThePanelAtTheCorners) {
  for (bool light : {false, true}) {
    auto launcher = make(light);
    pump(50);
    const Palette& p = light ? LIGHT_THEME : DARK_THEME;
    EXPECT_EQ(hex(pixel_at(launcher->start_btn, {12, 22})), hex(p.accent));
    EXPECT_EQ(hex(pixel_at(launcher->start_btn, {0, 0})), hex(p.panel));
    EXPECT_EQ(hex(pixel_at(launcher->start_btn, {159, 43})), hex(p.panel));
    EXPECT_EQ(hex(pixel_at(launcher->stop_btn, {12, 22})), hex(p.input_bg));
    EXPECT_EQ(hex(pixel_at(launcher->stop_btn, {80, 0})), hex(p.border));
    EXPECT_EQ(hex(pixel_at(launcher->root, {400, 20})), hex(p.panel));
    EXPECT_EQ(hex(pixel_at(launcher->root, {400, 56})), hex(p.border));
    EXPECT_EQ(hex(pixel_at(launcher->root, {10, 200})), hex(p.bg));
  }
}

TEST_F(LauncherWindowTest, LogoLeadsTheHeaderWhenItLoads) {
  auto with_logo = make();
  ASSERT_TRUE(with_logo->logo_img);
  EXPECT_EQ(with_logo->logo_img->size(), QSize(32, 32));

  LauncherSettings settings = test_settings(standin_serve(), dir_.path());
  settings.logo_path = dir_.path() / "missing.png";
  settings.icon_path = dir_.path() / "missing.ico";
  ServerLauncher without(std::move(settings));
  EXPECT_FALSE(without.logo_img);
  ASSERT_TRUE(without.root);
  EXPECT_TRUE(without.root->isVisible());
  // Without a logo the header's first element is the word "Velmora".
  QWidget* header = without.root->layout()->itemAt(0)->widget();
  auto* first = qobject_cast<QLabel*>(header->layout()->itemAt(0)->widget()->layout()->itemAt(0)->widget());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text(), "Velmora");
}

TEST_F(LauncherWindowTest, TurkishLocaleOpensInTurkish) {
  setenv("LC_ALL", "tr_TR.UTF-8", 1);
  LauncherSettings settings = test_settings(standin_serve(), dir_.path());
  settings.lang.reset();
  ServerLauncher launcher(std::move(settings));
  EXPECT_EQ(launcher.lang, "tr");
  EXPECT_EQ(launcher.lang_btn->text(), "EN | TR");
  EXPECT_EQ(launcher.status_text->text(), "Sunucu Kapalı");
  EXPECT_EQ(launcher.start_btn->item(launcher.start_text).text, "BAŞLAT");
  click(launcher.lang_btn);
  EXPECT_EQ(launcher.lang_btn->text(), "TR | EN");
  EXPECT_EQ(launcher.status_text->text(), "Server Offline");
  EXPECT_EQ(launcher.start_btn->item(launcher.start_text).text, "START");
  unsetenv("LC_ALL");
}

TEST_F(LauncherWindowTest, LanguageSwitchChangesTableTextsOnly) {
  auto launcher = make();
  click(launcher->lang_btn);
  EXPECT_EQ(launcher->lang, "tr");
  EXPECT_EQ(launcher->lang_btn->text(), "EN | TR");
  EXPECT_EQ(launcher->status_sub->text(), "Yayını başlatmak için START'a basın");
  EXPECT_EQ(launcher->stop_btn->item(launcher->stop_text).text, "DURDUR");
  EXPECT_EQ(launcher->features_title->text(), "ÖZELLİKLER");
  EXPECT_EQ(launcher->qr_canvas->item(launcher->qr_placeholder_text).text, "QR oluşturmak için\nsunucuyu başlatın");
  EXPECT_EQ(launcher->scan_hint->text(), "Telefonla tarayın");
  EXPECT_EQ(launcher->qr_caption->text(), "Bağlanmak için tarayın");
  EXPECT_EQ(launcher->footer_network->text(), "Aynı ağdaki herhangi bir cihazdan bağlanın");
  EXPECT_EQ(launcher->footer_version->text(), "Velmora Tandrix 1.0.0-beta");
  EXPECT_EQ(launcher->feature_pills[0].second->text(), "▶  Stream");
  EXPECT_EQ(launcher->help_btn->text(), "  ?  ");
  click(launcher->lang_btn);
  EXPECT_EQ(launcher->lang, "en");
  EXPECT_EQ(launcher->status_sub->text(), "Press START to begin streaming");
}

TEST_F(LauncherWindowTest, HeaderButtonsLightUpUnderThePointer) {
  for (bool light : {false, true}) {
    auto launcher = make(light);
    const Palette& p = light ? LIGHT_THEME : DARK_THEME;
    for (QLabel* button : {launcher->help_btn, launcher->lang_btn}) {
      EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
      EXPECT_EQ(fg_name(button), hex(p.text_dim));
      hover(button);
      EXPECT_EQ(fg_name(button), hex(p.accent));
      unhover(button);
      EXPECT_EQ(fg_name(button), hex(p.text_dim));
    }
    EXPECT_EQ(launcher->url_label->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(launcher->copy_label->cursor().shape(), Qt::PointingHandCursor);
  }
}

TEST_F(LauncherWindowTest, StartHoversAndDisabledStopShowsTheDefaultPointer) {
  auto launcher = make();
  hover(launcher->start_btn);
  EXPECT_EQ(launcher->start_btn->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(launcher->start_btn->item(launcher->start_rect).fill, "#00f5c4");
  unhover(launcher->start_btn);
  EXPECT_EQ(launcher->start_btn->item(launcher->start_rect).fill, "#00d4aa");

  hover(launcher->stop_btn);
  EXPECT_EQ(launcher->stop_btn->cursor().shape(), Qt::ArrowCursor);
  EXPECT_EQ(launcher->stop_btn->item(launcher->stop_rect).fill, "#1a1f26");
  click(launcher->stop_btn);
  EXPECT_EQ(launcher->status_text->text(), "Server Offline");
  unhover(launcher->stop_btn);
}

}  // namespace
}  // namespace vt::launcher
