// The launcher's state table, row by row: bring the window into a state with
// real clicks and stand-in servers, do one thing a person (or the server)
// does, and check what the window shows afterwards. Rows with the same state
// before and after are the events a state must not react to.

#include "support/launcher_harness.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdlib>
#include <optional>
#include <ostream>

namespace vt::launcher {
namespace {

using namespace testing;

enum class Server { Serve, ExitNow, IgnoreInt, DiesAfter3s, Missing };

enum class From { Offline, Starting, Online, CrashedAtStart, CrashedLater, Failed, Stopping, Closing };

enum class Action {
  ClickStart,  // with the row's `then` server as what START spawns
  ClickStop,
  Close,       // the title bar's close button
  Wait,        // let the timers and the server act
};

// What the window shows, in the dark look and English.
struct Shows {
  const char* name;
  bool window_open = true;
  const char* status = "";
  const char* colour = "";
  bool start_enabled = false;
  bool stop_enabled = false;
  bool url_row = false;
  std::optional<bool> placeholder;  // nothing: either (the QR code may be on its way)
};

const Shows kOffline{"Offline", true, "Server Offline", "#ff5c5c", true, false, false, true};
const Shows kStarting{"Starting", true, "Starting...", "#ffaa00", false, false, false, true};
const Shows kOnline{"Online", true, "Server Online", "#00d68f", false, true, true, std::nullopt};
const Shows kCrashedAtStart{"CrashedAtStart", true, "Server Crashed", "#ff5c5c", true, false, false, true};
const Shows kCrashedLater{"CrashedLater", true, "Server Crashed", "#ffaa00", true, false, false, true};
const Shows kFailed{"Failed", true, "Failed to Start", "#ff5c5c", true, false, false, true};
// While the server is being ended the window goes on showing Online, with
// neither button taking clicks.
const Shows kEnding{"Ending", true, "Server Online", "#00d68f", false, false, true, std::nullopt};
const Shows kClosed{"Closed", false};

struct Row {
  const char* name;
  From from;
  Server server;  // spawned on the way into `from`
  Action action;
  Server then;    // spawned by a ClickStart action
  const Shows& expect;
  const Shows* finally = nullptr;  // where the window goes on to by itself
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class StateTable : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override { unsetenv("VT_STANDIN_LOG"); }
  void TearDown() override {
    // A server that ignores the break event is not waited for here.
    if (launcher_ && launcher_->proc) kill(-launcher_->proc->pid(), SIGKILL);
    launcher_.reset();
    EXPECT_TRUE(no_children_left());
  }

  fs::path exe(Server server) const {
    switch (server) {
      case Server::Serve: return standin_serve();
      case Server::ExitNow: return standin_exit_now();
      case Server::IgnoreInt: return standin_ignore_int();
      case Server::DiesAfter3s: return standin_die_after_3s();
      case Server::Missing: return dir_.path() / "missing";
    }
    return {};
  }

  bool status_is(const char* text) const { return launcher_->status_text->text() == QString::fromUtf8(text); }

  // Brings the window into `from` the way a person would.
  ::testing::AssertionResult reach(From from, Server server) {
    launcher_ = std::make_unique<ServerLauncher>(test_settings(exe(server), dir_.path()));
    ServerLauncher& l = *launcher_;
    if (from == From::Offline) return ::testing::AssertionSuccess();
    click(l.start_btn);
    bool ok = true;
    switch (from) {
      case From::Starting:
        ok = status_is("Starting...");
        break;
      case From::Failed:
        ok = status_is("Failed to Start");
        break;
      case From::CrashedAtStart:
        ok = wait_until([&] { return status_is("Server Crashed"); }, 3000);
        break;
      case From::CrashedLater:
        ok = wait_until([&] { return status_is("Server Online"); }, 3000) &&
             wait_until([&] { return status_is("Server Crashed"); }, 6000);
        break;
      case From::Online:
      case From::Stopping:
      case From::Closing:
        ok = wait_until([&] { return status_is("Server Online"); }, 3000);
        if (ok && from == From::Stopping) click(l.stop_btn);
        if (ok && from == From::Closing) l.root->close();
        break;
      case From::Offline:
        break;
    }
    return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "never reached the state";
  }

  ::testing::AssertionResult shows(const Shows& e) const {
    const ServerLauncher& l = *launcher_;
    if (l.root.isNull() || !e.window_open) {
      if (l.root.isNull() == !e.window_open) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << (e.window_open ? "the window is gone" : "the window is still open");
    }
    const std::string status = l.status_text->text().toStdString();
    const std::string colour = fg_name(l.status_text);
    const bool start_enabled = l.start_btn->item(l.start_text).fill == l.T.btn_start_text;
    const bool stop_enabled = l.stop_btn->item(l.stop_rect).outline == l.T.danger;
    const bool url_row = l.url_row->isVisible();
    const bool placeholder = l.qr_placeholder->isVisible();
    const bool dot_matches = fg_name(l.status_dot) == colour;
    if (status == e.status && colour == e.colour && dot_matches && start_enabled == e.start_enabled &&
        stop_enabled == e.stop_enabled && url_row == e.url_row && (!e.placeholder || placeholder == *e.placeholder) &&
        l.root->isVisible()) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "shows \"" << status << "\" in " << colour << (dot_matches ? "" : " (dot differs)")
                                         << ", START " << (start_enabled ? "enabled" : "disabled") << ", STOP "
                                         << (stop_enabled ? "enabled" : "disabled") << ", URL row "
                                         << (url_row ? "shown" : "hidden") << ", placeholder "
                                         << (placeholder ? "shown" : "hidden") << "; expected " << e.name;
  }

  TempDir dir_;
  std::unique_ptr<ServerLauncher> launcher_;
};

// clang-format off
INSTANTIATE_TEST_SUITE_P(Rows, StateTable, ::testing::Values(
    Row{"OfflineStartSpawns",            From::Offline,        Server::Serve,       Action::ClickStart, Server::Serve,   kStarting},
    Row{"OfflineStartFails",             From::Offline,        Server::Serve,       Action::ClickStart, Server::Missing, kFailed},
    Row{"OfflineStopDoesNothing",        From::Offline,        Server::Serve,       Action::ClickStop,  Server::Serve,   kOffline},
    Row{"OfflineClose",                  From::Offline,        Server::Serve,       Action::Close,      Server::Serve,   kClosed},
    Row{"StartingVerifyFindsItEnded",    From::Starting,       Server::ExitNow,     Action::Wait,       Server::Serve,   kCrashedAtStart},
    Row{"StartingVerifyFindsItRunning",  From::Starting,       Server::Serve,       Action::Wait,       Server::Serve,   kOnline},
    Row{"StartingStartDoesNothing",      From::Starting,       Server::Serve,       Action::ClickStart, Server::Serve,   kStarting, &kOnline},
    Row{"StartingStopDoesNothing",       From::Starting,       Server::Serve,       Action::ClickStop,  Server::Serve,   kStarting, &kOnline},
    Row{"StartingClose",                 From::Starting,       Server::Serve,       Action::Close,      Server::Serve,   kClosed},
    Row{"OnlinePollFindsItEnded",        From::Online,         Server::DiesAfter3s, Action::Wait,       Server::Serve,   kCrashedLater},
    Row{"OnlineStop",                    From::Online,         Server::Serve,       Action::ClickStop,  Server::Serve,   kOffline},
    Row{"OnlineStopOfAStubbornServer",   From::Online,         Server::IgnoreInt,   Action::ClickStop,  Server::Serve,   kEnding, &kOffline},
    Row{"OnlineStartDoesNothing",        From::Online,         Server::Serve,       Action::ClickStart, Server::Serve,   kOnline},
    Row{"OnlineClose",                   From::Online,         Server::Serve,       Action::Close,      Server::Serve,   kClosed},
    Row{"OnlineCloseOfAStubbornServer",  From::Online,         Server::IgnoreInt,   Action::Close,      Server::Serve,   kEnding, &kClosed},
    Row{"CrashedAtStartStartSpawns",     From::CrashedAtStart, Server::ExitNow,     Action::ClickStart, Server::Serve,   kStarting},
    Row{"CrashedAtStartStartFails",      From::CrashedAtStart, Server::ExitNow,     Action::ClickStart, Server::Missing, kFailed},
    Row{"CrashedAtStartStopDoesNothing", From::CrashedAtStart, Server::ExitNow,     Action::ClickStop,  Server::Serve,   kCrashedAtStart},
    Row{"CrashedAtStartClose",           From::CrashedAtStart, Server::ExitNow,     Action::Close,      Server::Serve,   kClosed},
    Row{"CrashedLaterStartSpawns",       From::CrashedLater,   Server::DiesAfter3s, Action::ClickStart, Server::Serve,   kStarting},
    Row{"CrashedLaterStartFails",        From::CrashedLater,   Server::DiesAfter3s, Action::ClickStart, Server::Missing, kFailed},
    Row{"CrashedLaterClose",             From::CrashedLater,   Server::DiesAfter3s, Action::Close,      Server::Serve,   kClosed},
    Row{"FailedStartSpawns",             From::Failed,         Server::Missing,     Action::ClickStart, Server::Serve,   kStarting},
    Row{"FailedStartFailsAgain",         From::Failed,         Server::Missing,     Action::ClickStart, Server::Missing, kFailed},
    Row{"FailedStopDoesNothing",         From::Failed,         Server::Missing,     Action::ClickStop,  Server::Serve,   kFailed},
    Row{"FailedClose",                   From::Failed,         Server::Missing,     Action::Close,      Server::Serve,   kClosed},
    Row{"StoppingServerGone",            From::Stopping,       Server::IgnoreInt,   Action::Wait,       Server::Serve,   kOffline},
    Row{"StoppingStartDoesNothing",      From::Stopping,       Server::IgnoreInt,   Action::ClickStart, Server::Serve,   kEnding, &kOffline},
    Row{"StoppingStopDoesNothing",       From::Stopping,       Server::IgnoreInt,   Action::ClickStop,  Server::Serve,   kEnding, &kOffline},
    Row{"StoppingCloseWaitsForTheServer", From::Stopping,      Server::IgnoreInt,   Action::Close,      Server::Serve,   kEnding, &kClosed},
    Row{"ClosingServerGone",             From::Closing,        Server::IgnoreInt,   Action::Wait,       Server::Serve,   kClosed},
    Row{"ClosingCloseAgainDoesNothing",  From::Closing,        Server::IgnoreInt,   Action::Close,      Server::Serve,   kEnding, &kClosed},
    Row{"ClosingStartDoesNothing",       From::Closing,        Server::IgnoreInt,   Action::ClickStart, Server::Serve,   kEnding, &kClosed}),
    [](const ::testing::TestParamInfo<Row>& param_info) { return std::string(param_info.param.name); });
// clang-format on

TEST_P(StateTable, EventLeadsToWhatTheWindowShows) {
  const Row& row = GetParam();
  ASSERT_TRUE(reach(row.from, row.server));
  ServerLauncher& l = *launcher_;
  switch (row.action) {
    case Action::ClickStart:
      l.set_server_command({exe(row.then), {"--run-server"}});
      click(l.start_btn);
      break;
    case Action::ClickStop:
      click(l.stop_btn);
      break;
    case Action::Close:
      l.root->close();
      break;
    case Action::Wait:
      break;
  }
  // A click shows its effect at once, a stop as soon as the server is gone,
  // the timers within 1.5 s, 2 s or 3 s + 2 s: all within 7 s.
  EXPECT_TRUE(wait_until([&] { return bool(shows(row.expect)); }, 7000)) << shows(row.expect);
  // And it stays so: nothing left over acts a moment later.
  pump(200);
  EXPECT_TRUE(shows(row.expect));
  if (row.finally) {
    EXPECT_TRUE(wait_until([&] { return bool(shows(*row.finally)); }, 7000)) << shows(*row.finally);
  }
  if (l.root.isNull()) {
    EXPECT_FALSE(l.proc) << "the window went before its server";
  }
}

}  // namespace
}  // namespace vt::launcher
