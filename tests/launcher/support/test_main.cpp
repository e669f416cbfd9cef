// Test runner for the launcher: one QApplication on Qt's offscreen platform
// (no display needed), HOME in a throwaway directory.

#include "launcher_harness.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

namespace {

// A crash in a timer or a worker thread says where it happened.
void print_backtrace(int sig) {
  void* frames[64];
  const int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGSEGV, print_backtrace);
  signal(SIGABRT, print_backtrace);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  vt::launcher::testing::use_home_with_intro_seen();
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
