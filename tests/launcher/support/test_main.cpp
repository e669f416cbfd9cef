// Test runner for the launcher: one QApplication on Qt's offscreen platform
// (no display needed), HOME in a throwaway directory.

#include "launcher_harness.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  vt::launcher::testing::use_home_with_intro_seen();
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
