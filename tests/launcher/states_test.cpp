// Server supervision driven by clicks and timers against stand-in servers:
// what the window shows in each state, and that no process is left behind.

#include "engine/host_address.h"
#include "launcher/ui_parts.h"
#include "support/launcher_harness.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace vt::launcher {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// What the window shows, read off its elements.
struct Shown {
  std::string status, sub, colour, dot_colour;
  bool start_enabled_look, stop_enabled_look, url_row, placeholder, qr;
};

class SupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = dir_.path() / "standin.log";
    setenv("VT_STANDIN_LOG", log_.c_str(), 1);
  }
  void TearDown() override {
    launcher_.reset();
    EXPECT_TRUE(no_children_left());
    unsetenv("VT_STANDIN_LOG");
  }

  ServerLauncher& make(const fs::path& exe, bool light = false, const std::string& lang = "en") {
    launcher_ = std::make_unique<ServerLauncher>(test_settings(exe, dir_.path(), light, lang));
    return *launcher_;
  }

  Shown shown() const {
    const ServerLauncher& l = *launcher_;
    return {l.status_text->text().toStdString(),
            l.status_sub->text().toStdString(),
            fg_name(l.status_text),
            fg_name(l.status_dot),
            l.start_btn->item(l.start_rect).fill == l.T.accent,
            l.stop_btn->item(l.stop_rect).outline == l.T.danger,
            l.url_row->isVisible(),
            l.qr_placeholder->isVisible(),
            l.qr_display->isVisible()};
  }

  size_t starts() const {
    size_t n = 0;
    for (const auto& line : read_lines(log_)) n += line.rfind("start ", 0) == 0;
    return n;
  }

  std::string last_line() const {
    const auto lines = read_lines(log_);
    return lines.empty() ? std::string() : lines.back();
  }

  bool wait_for_status(const char* text, int timeout_ms) {
    return wait_until([&] { return launcher_->status_text->text() == QString::fromUtf8(text); }, timeout_ms);
  }

  TempDir dir_;
  fs::path log_;
  std::unique_ptr<ServerLauncher> launcher_;
};

TEST_F(SupervisionTest, StartGoesThroughStartingToOnlineAndStopBackToOffline) {
  ServerLauncher& l = make(standin_serve());
  click(l.start_btn);
  Shown s = shown();
  EXPECT_EQ(s.status, "Starting...");
  EXPECT_EQ(s.sub, "Initializing server components");
  EXPECT_EQ(s.colour, "#ffaa00");
  EXPECT_EQ(s.dot_colour, "#ffaa00");
  EXPECT_FALSE(s.start_enabled_look);
  EXPECT_FALSE(s.stop_enabled_look);
  EXPECT_FALSE(l.stop_enabled);
  EXPECT_FALSE(s.url_row);
  ASSERT_TRUE(l.proc);
  EXPECT_EQ(l.url, "http://" + vt::discover_host_address(false) + ":8000");

  // Starting lasts 1.5 s whatever the server does meanwhile.
  pump(1200);
  EXPECT_EQ(shown().status, "Starting...");
  ASSERT_TRUE(wait_for_status("Server Online", 1500));
  s = shown();
  EXPECT_EQ(s.sub, "Streaming on local network");
  EXPECT_EQ(s.colour, "#00d68f");
  EXPECT_FALSE(s.start_enabled_look);
  EXPECT_TRUE(s.stop_enabled_look);
  EXPECT_EQ(l.stop_btn->item(l.stop_rect).fill, "#2a1520");
  EXPECT_EQ(l.stop_btn->item(l.stop_text).fill, "#ff5c5c");
  EXPECT_TRUE(l.stop_enabled);
  EXPECT_TRUE(l.server_running);
  EXPECT_TRUE(s.url_row);
  EXPECT_EQ(l.url_label->text().toStdString(), l.url);
  EXPECT_EQ(l.copy_label->text(), "COPY");
  EXPECT_EQ(fg_name(l.copy_label), "#8892a0");
  // The URL row is the last element of the left panel, below the pills.
  EXPECT_GE(l.url_label->mapTo(l.root, QPoint(0, 0)).y(),
            l.feature_pills[0].first->mapTo(l.root, QPoint(0, 0)).y() + l.feature_pills[0].first->height() + 6);

  // Started once, as --run-server from the program directory, in its own group.
  const auto lines = read_lines(log_);
  ASSERT_EQ(lines.size(), 1u);
  const std::string pid = std::to_string(l.proc->pid());
  EXPECT_EQ(lines[0], "start " + pid + " " + pid + " " + dir_.path().string() + " --run-server");

  ASSERT_TRUE(click_stop_and_wait(l));
  s = shown();
  EXPECT_EQ(s.status, "Server Offline");
  EXPECT_EQ(s.sub, "Press START to begin streaming");
  EXPECT_EQ(s.colour, "#ff5c5c");
  EXPECT_TRUE(s.start_enabled_look);
  EXPECT_FALSE(s.stop_enabled_look);
  EXPECT_FALSE(s.url_row);
  EXPECT_TRUE(s.placeholder);
  EXPECT_FALSE(s.qr);
  EXPECT_FALSE(l.proc);
  EXPECT_FALSE(l.qr_img);
  EXPECT_TRUE(l.url.empty());
  EXPECT_FALSE(l.server_running);
  EXPECT_EQ(last_line(), "sigint " + pid);
  EXPECT_TRUE(no_children_left());
}

TEST_F(SupervisionTest, ServerEndingAtOnceShowsStartingThenCrashedInDanger) {
  ServerLauncher& l = make(standin_exit_now());
  click(l.start_btn);
  pump(1000);
  EXPECT_EQ(shown().status, "Starting...");
  ASSERT_TRUE(wait_for_status("Server Crashed", 1500));
  const Shown s = shown();
  EXPECT_EQ(s.sub, "Process exited unexpectedly");
  EXPECT_EQ(s.colour, "#ff5c5c");
  EXPECT_TRUE(s.start_enabled_look);
  EXPECT_FALSE(s.stop_enabled_look);
  EXPECT_FALSE(s.url_row);
  EXPECT_TRUE(s.placeholder);
  EXPECT_FALSE(l.proc);
  EXPECT_FALSE(l.server_running);
  EXPECT_TRUE(no_children_left());
}

TEST_F(SupervisionTest, ServerEndingWhileOnlineShowsCrashedInWarningWithinTwoSeconds) {
  ServerLauncher& l = make(standin_die_after_3s(), true);
  click(l.start_btn);
  ASSERT_TRUE(wait_for_status("Server Online", 3000));
  const auto online = Clock::now();
  ASSERT_TRUE(wait_until([&] { return l.qr_display->isVisible(); }, 3000));
  // The stand-in ends 3 s after its start; the poll notices within 2 s.
  ASSERT_TRUE(wait_for_status("Server Crashed", 5000));
  EXPECT_LT(Clock::now() - online, std::chrono::milliseconds(4200));
  const Shown s = shown();
  EXPECT_EQ(s.colour, hex(LIGHT_THEME.warning));
  EXPECT_EQ(s.dot_colour, hex(LIGHT_THEME.warning));
  EXPECT_EQ(s.sub, "Process exited unexpectedly");
  EXPECT_TRUE(s.start_enabled_look);
  EXPECT_FALSE(s.stop_enabled_look);
  EXPECT_FALSE(l.stop_enabled);
  EXPECT_FALSE(s.url_row);
  EXPECT_TRUE(s.placeholder);
  EXPECT_FALSE(s.qr);
  EXPECT_FALSE(l.proc);
  EXPECT_TRUE(no_children_left());
}

TEST_F(SupervisionTest, ServerIgnoringTheBreakEventIsKilledAfterThreeSeconds) {
  ServerLauncher& l = make(standin_ignore_int());
  click(l.start_btn);
  ASSERT_TRUE(wait_for_status("Server Online", 3000));
  const pid_t pid = l.proc->pid();
  const auto pressed = Clock::now();
  click(l.stop_btn);
  // The click is answered at once; the server is still there, being stopped.
  EXPECT_EQ(kill(pid, 0), 0);
  ASSERT_TRUE(wait_for_status("Server Offline", 6000));
  const auto took = Clock::now() - pressed;
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(5500));
  EXPECT_FALSE(l.proc);
  EXPECT_TRUE(no_children_left());
}

class UnspawnableServer : public SupervisionTest, public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Paths, UnspawnableServer, ::testing::Values("missing", "not-executable"));

TEST_P(UnspawnableServer, FailedShowsTheHintAndStartWorksAgainAtOnce) {
  fs::path exe = dir_.path() / "velmora-server";
  if (std::string(GetParam()) == "not-executable") {
    std::ofstream(exe) << "#!/bin/sh\n";
    fs::permissions(exe, fs::perms::owner_read);
  }
  ServerLauncher& l = make(exe);
  click(l.start_btn);
  Shown s = shown();
  EXPECT_EQ(s.status, "Failed to Start");
  EXPECT_EQ(s.sub, lookup_text("en", "sub_failed"));
  EXPECT_EQ(s.colour, "#ff5c5c");
  EXPECT_TRUE(s.start_enabled_look);
  EXPECT_FALSE(s.stop_enabled_look);
  EXPECT_FALSE(l.proc);
  EXPECT_TRUE(l.url.empty());
  EXPECT_TRUE(no_children_left());
  // No verification is pending: the status stays.
  pump(1800);
  EXPECT_EQ(shown().status, "Failed to Start");

  l.set_server_command({standin_serve(), {"--run-server"}});
  click(l.start_btn);
  EXPECT_EQ(shown().status, "Starting...");
  ASSERT_TRUE(wait_for_status("Server Online", 3000));
  ASSERT_TRUE(click_stop_and_wait(l));
}

TEST_F(SupervisionTest, StopThenStartActsOnlyOnTheNewProcess) {
  ServerLauncher& l = make(standin_serve());
  click(l.start_btn);
  ASSERT_TRUE(wait_for_status("Server Online", 3000));
  pump(1000);  // the first poll is due 1 s from now
  ASSERT_TRUE(click_stop_and_wait(l));
  l.set_server_command({standin_exit_now(), {"--run-server"}});
  click(l.start_btn);
  // While the new server is Starting, nothing left over from the old one may
  // call it Online or Crashed.
  const auto until = Clock::now() + std::chrono::milliseconds(1300);
  while (Clock::now() < until) {
    ASSERT_EQ(shown().status, "Starting...");
    pump(20);
  }
  ASSERT_TRUE(wait_for_status("Server Crashed", 1500));
  EXPECT_EQ(shown().colour, "#ff5c5c");
  EXPECT_EQ(starts(), 2u);
  pump(2500);
  EXPECT_EQ(shown().status, "Server Crashed");
  EXPECT_EQ(shown().colour, "#ff5c5c");
}

TEST_F(SupervisionTest, ClicksOnDisabledButtonsChangeNothing) {
  ServerLauncher& l = make(standin_serve());
  click(l.stop_btn);
  EXPECT_EQ(shown().status, "Server Offline");
  EXPECT_FALSE(l.proc);
  click(l.start_btn);
  click(l.start_btn);
  EXPECT_EQ(shown().status, "Starting...");
  ASSERT_TRUE(wait_for_status("Server Online", 3000));
  click(l.start_btn);
  EXPECT_EQ(shown().status, "Server Online");
  EXPECT_EQ(starts(), 1u);
  click(l.stop_btn);
  click(l.stop_btn);
  ASSERT_TRUE(wait_for_status("Server Offline", 6000));
  EXPECT_EQ(starts(), 1u);
  EXPECT_TRUE(no_children_left());
}

TEST_F(SupervisionTest, AfterStopStartLooksTheAddressUpAgain) {
  ServerLauncher& l = make(standin_serve());
  click(l.start_btn);
  ASSERT_TRUE(wait_for_status("Server Online", 3000));
  ASSERT_TRUE(click_stop_and_wait(l));
  EXPECT_TRUE(l.url.empty());
  EXPECT_EQ(l.url_label->isVisible(), false);
  click(l.start_btn);
  EXPECT_EQ(l.url, "http://" + vt::discover_host_address(false) + ":8000");
  ASSERT_TRUE(wait_for_status("Server Online", 3000));
  EXPECT_EQ(l.url_label->text().toStdString(), l.url);
  ASSERT_TRUE(click_stop_and_wait(l));
}

class CloseRequest : public SupervisionTest, public ::testing::WithParamInterface<int> {};

// Closing while Starting (no wait) and while Online (after 1.8 s).
INSTANTIATE_TEST_SUITE_P(States, CloseRequest, ::testing::Values(0, 1800));

TEST_P(CloseRequest, EndsTheServerThenDestroysTheWindow) {
  ServerLauncher& l = make(standin_serve());
  click(l.start_btn);
  if (GetParam() > 0) {
    ASSERT_TRUE(wait_for_status("Server Online", 3000));
  }
  ASSERT_TRUE(l.proc);
  const std::string pid = std::to_string(l.proc->pid());
  // What is left of the server at the moment the window goes.
  bool server_gone_first = false;
  QObject::connect(l.root, &QObject::destroyed, [&] { server_gone_first = !l.proc && no_children_left(); });
  // The title bar's close button.
  l.root->close();
  ASSERT_TRUE(wait_until([&] { return l.root.isNull(); }, 6000));
  EXPECT_TRUE(server_gone_first);
  EXPECT_FALSE(l.proc);
  EXPECT_TRUE(no_children_left());
  if (GetParam() > 0) {
    // Online, the server had its handler in place and ended by the break event.
    EXPECT_EQ(last_line(), "sigint " + pid);
  }
  pump(2000);  // no verification or poll runs after the close
  EXPECT_LE(starts(), 1u);
}

TEST_F(SupervisionTest, StartPointerAndHoverFollowTheButtonState) {
  ServerLauncher& l = make(standin_serve());
  hover(l.start_btn);
  click(l.start_btn);
  // Disabled under the pointer: keeps the hand until it leaves and enters.
  EXPECT_EQ(l.start_btn->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(l.start_btn->item(l.start_rect).fill, "#1a1f26");
  unhover(l.start_btn);
  EXPECT_EQ(l.start_btn->item(l.start_rect).fill, "#1a1f26");
  hover(l.start_btn);
  EXPECT_EQ(l.start_btn->cursor().shape(), Qt::ArrowCursor);
  EXPECT_EQ(l.start_btn->item(l.start_rect).fill, "#1a1f26");
  unhover(l.start_btn);

  ASSERT_TRUE(wait_for_status("Server Online", 3000));
  hover(l.stop_btn);
  EXPECT_EQ(l.stop_btn->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(l.stop_btn->item(l.stop_rect).fill, "#2a1520");  // no hover colour
  unhover(l.stop_btn);
  ASSERT_TRUE(click_stop_and_wait(l));
  hover(l.start_btn);
  EXPECT_EQ(l.start_btn->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(l.start_btn->item(l.start_rect).fill, "#00f5c4");
  unhover(l.start_btn);
  EXPECT_EQ(l.start_btn->item(l.start_rect).fill, "#00d4aa");
}

// The language switch in each state: Online texts while online, Offline texts
// otherwise, in the colour of the state.
struct LangCase {
  const char* name;
  int stand_in;  // 0 none, 1 serve, 2 exit now, 3 missing, 4 dies after 3 s
  const char* wait_for;
  const char* tr_status;
  const char* tr_sub;
  const char* colour;
};

class LanguageInState : public SupervisionTest, public ::testing::WithParamInterface<LangCase> {};

INSTANTIATE_TEST_SUITE_P(
    States, LanguageInState,
    ::testing::Values(
        LangCase{"Offline", 0, "Server Offline", "Sunucu Kapalı", "Yayını başlatmak için START'a basın", "#ff5c5c"},
        LangCase{"Starting", 1, "Starting...", "Sunucu Kapalı", "Yayını başlatmak için START'a basın", "#ffaa00"},
        LangCase{"Online", 1, "Server Online", "Sunucu Aktif", "Yerel ağda yayın yapılıyor", "#00d68f"},
        LangCase{"CrashedAtStart", 2, "Server Crashed", "Sunucu Kapalı", "Yayını başlatmak için START'a basın",
                 "#ff5c5c"},
        LangCase{"CrashedLater", 4, "Server Crashed", "Sunucu Kapalı", "Yayını başlatmak için START'a basın",
                 "#ffaa00"},
        LangCase{"Failed", 3, "Failed to Start", "Sunucu Kapalı", "Yayını başlatmak için START'a basın",
                 "#ff5c5c"}),
    [](const ::testing::TestParamInfo<LangCase>& param_info) { return std::string(param_info.param.name); });

TEST_P(LanguageInState, SwitchShowsTheTextsOfTheStateClass) {
  const LangCase& c = GetParam();
  const fs::path exes[] = {standin_serve(), standin_serve(), standin_exit_now(), dir_.path() / "missing",
                           standin_die_after_3s()};
  ServerLauncher& l = make(exes[c.stand_in]);
  if (c.stand_in != 0) click(l.start_btn);
  ASSERT_TRUE(wait_for_status(c.wait_for, 6000));
  const bool online = l.server_running;
  click(l.lang_btn);
  Shown s = shown();
  EXPECT_EQ(s.status, c.tr_status);
  EXPECT_EQ(s.sub, c.tr_sub);
  EXPECT_EQ(s.colour, c.colour);
  EXPECT_EQ(l.start_btn->item(l.start_text).text, "BAŞLAT");
  EXPECT_EQ(l.stop_btn->item(l.stop_text).text, "DURDUR");
  if (online) {
    EXPECT_EQ(l.copy_label->text(), "KOPYALA");
  }
  click(l.lang_btn);
  s = shown();
  EXPECT_EQ(s.status, online ? "Server Online" : "Server Offline");
  EXPECT_EQ(s.colour, c.colour);
  EXPECT_EQ(l.server_running, online);
  if (l.proc) l.root->close();
}

}  // namespace
}  // namespace vt::launcher
