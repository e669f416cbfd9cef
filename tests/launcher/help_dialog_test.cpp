// The first-run help dialog and the intro flag file.

#include "launcher/ui_parts.h"
#include "support/launcher_harness.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vt::launcher {
namespace {

using namespace testing;

QWidget* open_dialog(const ServerLauncher& l) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w != l.root && w->isVisible() && w->windowTitle() == l._t("info_title")) return w;
  }
  return nullptr;
}

int open_dialogs(const ServerLauncher& l) {
  int n = 0;
  for (QWidget* w : QApplication::topLevelWidgets()) n += w != l.root && w->isVisible();
  return n;
}

Canvas* close_button(QWidget* dialog) { return dialog->findChild<Canvas*>("info_close"); }

std::string file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class HelpDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_home_ = std::getenv("HOME");
    setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    launcher_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    setenv("HOME", saved_home_.c_str(), 1);
  }

  ServerLauncher& start(const std::string& lang = "en", bool light = false) {
    launcher_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    launcher_ = std::make_unique<ServerLauncher>(test_settings(standin_serve(), home_.path(), light, lang));
    return *launcher_;
  }

  fs::path flag() const { return home_.path() / ".velmora_tandrix" / "intro_shown"; }

  void close_with_button(QWidget* dialog) {
    Canvas* button = close_button(dialog);
    ASSERT_TRUE(button);
    click(button);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  TempDir home_;
  std::string saved_home_;
  std::unique_ptr<ServerLauncher> launcher_;
};

TEST_F(HelpDialogTest, FirstStartOpensItAfter300MsAndTheNextStartDoesNot) {
  ServerLauncher& first = start();
  pump(150);
  EXPECT_FALSE(open_dialog(first));
  ASSERT_TRUE(wait_until([&] { return open_dialog(first) != nullptr; }, 1500));
  QWidget* dialog = open_dialog(first);
  EXPECT_EQ(dialog->size(), QSize(580, 620));
  EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
  EXPECT_EQ(dialog->parentWidget(), first.root.data());
  EXPECT_EQ(QApplication::activeModalWidget(), dialog);
  EXPECT_FALSE(dialog->windowIcon().isNull());
  EXPECT_FALSE(fs::exists(flag()));
  close_with_button(dialog);
  EXPECT_FALSE(open_dialog(first));
  EXPECT_EQ(file_text(flag()), "1");

  ServerLauncher& second = start();
  pump(800);
  EXPECT_FALSE(open_dialog(second));
  // The help button opens it at any time.
  click(second.help_btn);
  EXPECT_TRUE(open_dialog(second));
}

TEST_F(HelpDialogTest, TitleBarCloseMarksTheIntroAsTheButtonDoes) {
  ServerLauncher& l = start();
  ASSERT_TRUE(wait_until([&] { return open_dialog(l) != nullptr; }, 1500));
  open_dialog(l)->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(open_dialog(l));
  EXPECT_EQ(file_text(flag()), "1");
}

TEST_F(HelpDialogTest, AnyExistingFlagFileCountsAsSeenAndIsReplacedByOne) {
  fs::create_directories(flag().parent_path());
  std::ofstream(flag()).close();
  ServerLauncher& l = start();
  pump(800);
  EXPECT_FALSE(open_dialog(l));
  std::ofstream(flag()) << "seen long ago\n";
  click(l.help_btn);
  ASSERT_TRUE(open_dialog(l));
  close_with_button(open_dialog(l));
  EXPECT_EQ(file_text(flag()), "1");
}

class UnwritableDataDir : public HelpDialogTest, public ::testing::WithParamInterface<const char*> {};

// HOME that is a file, and an app data path taken by a file: either way the
// app data directory cannot be made.
INSTANTIATE_TEST_SUITE_P(Blocked, UnwritableDataDir, ::testing::Values("home-is-a-file", "data-dir-is-a-file"));

TEST_P(UnwritableDataDir, DialogStillOpensAndClosesAndOpensAgainNextStart) {
  if (std::string(GetParam()) == "home-is-a-file") {
    const fs::path file_home = home_.path() / "home-file";
    std::ofstream(file_home) << "x";
    setenv("HOME", file_home.c_str(), 1);
  } else {
    std::ofstream(home_.path() / ".velmora_tandrix") << "x";
  }
  for (int run = 0; run < 2; ++run) {
    ServerLauncher& l = start();
    ASSERT_TRUE(wait_until([&] { return open_dialog(l) != nullptr; }, 1500)) << "start " << run + 1;
    close_with_button(open_dialog(l));
    EXPECT_FALSE(open_dialog(l));
    EXPECT_TRUE(l.root->isVisible());
  }
}

TEST_F(HelpDialogTest, PlacedFromTheLauncherWindowByIntegerHalves) {
  fs::create_directories(flag().parent_path());
  std::ofstream(flag()) << "1";
  ServerLauncher& l = start();
  l.root->move(560, 290);
  click(l.help_btn);
  QWidget* dialog = open_dialog(l);
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->pos(), QPoint(670, 230));
}

TEST_F(HelpDialogTest, LauncherTakesNoInputWhileTheDialogIsOpen) {
  ServerLauncher& l = start();
  ASSERT_TRUE(wait_until([&] { return open_dialog(l) != nullptr; }, 1500));
  click(l.start_btn);
  click(l.lang_btn);
  click(l.help_btn);
  pump(100);
  EXPECT_EQ(l.status_text->text(), "Server Offline");
  EXPECT_FALSE(l.proc);
  EXPECT_EQ(l.lang, "en");
  EXPECT_EQ(open_dialogs(l), 1);
  close_with_button(open_dialog(l));
  click(l.lang_btn);
  EXPECT_EQ(l.lang, "tr");
}

TEST_F(HelpDialogTest, CloseButtonLightsUpUnderThePointer) {
  for (bool light : {false, true}) {
    ServerLauncher& l = start("en", light);
    const Palette& p = light ? LIGHT_THEME : DARK_THEME;
    click(l.help_btn);
    Canvas* button = close_button(open_dialog(l));
    ASSERT_TRUE(button);
    EXPECT_EQ(button->size(), QSize(140, 40));
    EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
    const int rect = 0;
    EXPECT_EQ(button->item(rect).fill, p.accent);
    hover(button);
    EXPECT_EQ(button->item(rect).fill, p.accent_hover);
    unhover(button);
    EXPECT_EQ(button->item(rect).fill, p.accent);
    EXPECT_EQ(hex(pixel_at(button, {12, 20})), hex(p.accent));
    close_with_button(open_dialog(l));
  }
}

class DialogLanguage : public HelpDialogTest, public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Languages, DialogLanguage, ::testing::Values("en", "tr"));

TEST_P(DialogLanguage, EveryTextInTheLanguageCurrentWhenItOpens) {
  const std::string lang = GetParam();
  ServerLauncher& l = start(lang == "en" ? "tr" : "en");
  click(l.lang_btn);
  ASSERT_EQ(l.lang, lang);
  ASSERT_TRUE(wait_until([&] { return open_dialog(l) != nullptr; }, 1500));
  QWidget* dialog = open_dialog(l);
  EXPECT_EQ(dialog->windowTitle().toStdString(), lookup_text(lang, "info_title"));
  std::vector<std::string> texts;
  for (QLabel* label : dialog->findChildren<QLabel*>()) texts.push_back(label->text().toStdString());
  const std::vector<std::string> expected_order = {
      "info_title", "info_step1_title", "info_step1", "info_step2_title", "info_step2", "info_step3_title",
      "info_step3", "info_step4_title", "info_step4", "info_note"};
  std::vector<std::string> expected;
  for (const auto& key : expected_order) expected.push_back(lookup_text(lang, key));
  EXPECT_EQ(texts, expected);
  EXPECT_EQ(close_button(dialog)->item(1).text.toStdString(), lookup_text(lang, "info_close"));
  // Cards stack top to bottom in step order; the button sits at the bottom.
  int previous_y = -1;
  for (QLabel* label : dialog->findChildren<QLabel*>()) {
    const int y = label->mapTo(dialog, QPoint(0, 0)).y();
    EXPECT_GT(y, previous_y);
    previous_y = y;
  }
  Canvas* button = close_button(dialog);
  const QPoint at = button->mapTo(dialog, QPoint(0, 0));
  EXPECT_EQ(at.x() + 140, 580 - 24);
  EXPECT_EQ(at.y() + 40, 620 - 16);
}

}  // namespace
}  // namespace vt::launcher
