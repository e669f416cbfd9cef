// Ending a server that ignores the break event takes 3 s and a forced kill;
// meanwhile the window must go on painting and taking clicks, and afterwards
// no process, not even a zombie, may be left.

#include "support/launcher_harness.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <QEvent>
#include <QObject>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace vt::launcher {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// Counts the paint events a widget gets.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
  int count() const { return count_; }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++count_;
    return false;
  }

 private:
  int count_ = 0;
};

bool exists(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

enum class Ending { ClickStop, CloseWindow };

class StopWait : public ::testing::TestWithParam<Ending> {
 protected:
  void SetUp() override {
    log_ = dir_.path() / "standin.log";
    setenv("VT_STANDIN_LOG", log_.c_str(), 1);
  }
  void TearDown() override {
    if (launcher_ && launcher_->proc) kill(-launcher_->proc->pid(), SIGKILL);
    launcher_.reset();
    EXPECT_TRUE(no_children_left());
    unsetenv("VT_STANDIN_LOG");
  }

  TempDir dir_;
  fs::path log_;
  std::unique_ptr<ServerLauncher> launcher_;
};

INSTANTIATE_TEST_SUITE_P(Ways, StopWait, ::testing::Values(Ending::ClickStop, Ending::CloseWindow),
                         [](const ::testing::TestParamInfo<Ending>& param_info) {
                           return std::string(param_info.param == Ending::ClickStop ? "ClickStop" : "CloseWindow");
                         });

TEST_P(StopWait, WindowStaysLiveUntilTheForcedKillAndNothingIsLeft) {
  launcher_ = std::make_unique<ServerLauncher>(test_settings(standin_ignore_int(), dir_.path()));
  ServerLauncher& l = *launcher_;
  click(l.start_btn);
  ASSERT_TRUE(wait_until([&] { return l.server_running; }, 3000));
  const pid_t pid = l.proc->pid();
  PaintCounter paints(l.status_text);
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start(50);

  const auto asked = Clock::now();
  if (GetParam() == Ending::ClickStop) {
    click(l.stop_btn);
  } else {
    l.root->close();
  }

  // While the server is being ended: the window takes a click on the
  // language button and paints its new texts, and timers run.
  pump(500);
  ASSERT_TRUE(exists(pid));
  ASSERT_FALSE(l.root.isNull());
  const int paints_before = paints.count();
  click(l.lang_btn);
  EXPECT_EQ(l.lang_btn->text(), "EN | TR");
  EXPECT_EQ(l.status_text->text(), "Sunucu Aktif");
  EXPECT_TRUE(wait_until([&] { return paints.count() > paints_before; }, 1000)) << "the new text was never painted";
  pump(1500);
  EXPECT_TRUE(exists(pid)) << "the server was killed before its 3 s";
  EXPECT_GE(ticks, 10) << "a 50 ms timer fired " << ticks << " times in 2.5 s";
  EXPECT_TRUE(l.root && l.root->isVisible());
  // Nothing the window is still showing asks for another stop or a start.
  EXPECT_FALSE(l.stop_enabled);
  EXPECT_NE(l.start_btn->item(l.start_text).fill, l.T.btn_start_text);

  // Then the forced kill, 3 s after the request.
  if (GetParam() == Ending::ClickStop) {
    ASSERT_TRUE(wait_until([&] { return l.status_text->text() == "Sunucu Kapalı"; }, 4000));
    EXPECT_EQ(l.start_btn->item(l.start_text).fill, l.T.btn_start_text);
  } else {
    ASSERT_TRUE(wait_until([&] { return l.root.isNull(); }, 4000));
  }
  const auto took = Clock::now() - asked;
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(5500));
  EXPECT_FALSE(l.proc);
  EXPECT_FALSE(exists(pid)) << "the server is left, at least as a zombie";
  EXPECT_TRUE(no_children_left());
  // It had ignored the break event, so only the kill ended it.
  EXPECT_EQ(read_lines(log_).size(), 1u);
}

}  // namespace
}  // namespace vt::launcher
