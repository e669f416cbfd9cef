// The real server on a headless Wayland desktop through the desktop portal:
// a portal of the test's own on the session bus (vt_portal_standin), whose
// consent dialog answers as each test says and whose sessions are mutter's,
// so that the pictures and the input are real. What a phone sees and does,
// what the PC is asked and when, and the restore token that spares the
// dialog the next time.

#include "tests/support/child_process.h"
#include "tests/support/net_client.h"
#include "tests/wayland/desktop_checks.h"
#include "tests/wayland/gnome_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace vt::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int WIDTH = 1280;
constexpr int HEIGHT = 720;
constexpr const char* PORTAL_LINE =
    "Screen capture: desktop portal (PipeWire); allow the remote control on the PC when it asks\n";
constexpr const char* REFUSED_LINE = "the PC refused the remote control";

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string consent() {
  const auto health = http_request("GET", "/api/health");
  const auto json = nlohmann::json::parse(health.body, nullptr, false);
  return json.is_object() ? json.value("consent", "(none)") : "(not json: " + health.body + ")";
}

bool consent_becomes(const std::string& want, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (consent() != want) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The desktop with the test's portal on its bus; the server is started by
// each test (some start it twice), told to prefer the portal over mutter's
// own interfaces, which the portal itself uses.
struct PortalRun {
  explicit PortalRun(const std::string& dialog_answers, const std::string& layout = "us",
                     const std::string& remote_desktop_version = "2")
      : session(WIDTH, HEIGHT, layout), answers(dialog_answers), rd_version(remote_desktop_version) {
    if (!session.skip_reason().empty()) return;
    portal_ready = start_portal();
  }

  bool start_portal() {
    portal = session.run_program(VT_PORTAL_STANDIN, {"--answers", answers, "--rd-version", rd_version},
                                 {{"VT_STANDIN_TRACE", "1"}});
    return portal->wait_for_output("ready\n", 10s);
  }

  bool start_server() {
    server.reset();
    server = session.run_program(server_executable(), {"--run-server"}, {{"VELMORA_DESKTOP_PORTAL", "1"}});
    return wait_for_port(8000, 20s);
  }

  void stop_server() {
    if (!server) return;
    server->signal(SIGINT);
    server->wait_exit(10s);
  }

  fs::path token_file() const { return fs::path(session.home()) / ".velmora_tandrix" / "portal_restore_token"; }

  std::string stored_token() const {
    std::ifstream in(token_file());
    std::string token;
    std::getline(in, token);
    return token;
  }

  // The tokens the portal was sent, "none" where none was.
  std::vector<std::string> tokens_sent() const {
    std::vector<std::string> sent;
    static const std::regex line(R"(select-(?:devices|sources) token=(\S+) persist=2)");
    const std::string out = portal->output();
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) sent.push_back((*it)[1]);
    return sent;
  }

  GnomeSession session;
  std::string answers, rd_version;
  std::unique_ptr<ChildProcess> portal;
  bool portal_ready = false;
  std::unique_ptr<ChildProcess> server;
};

#define SKIP_WITHOUT_PORTAL(run)                                                          \
  if (!(run).session.skip_reason().empty()) GTEST_SKIP() << (run).session.skip_reason(); \
  ASSERT_TRUE((run).portal_ready) << (run).portal->output()

TEST(PortalDesktop, TheFeedShowsAMovingClientOnceThePcAllowsIt) {
  PortalRun run("allow");
  SKIP_WITHOUT_PORTAL(run);
  ASSERT_TRUE(run.start_server()) << run.server->output();
  EXPECT_TRUE(run.server->wait_for_output(PORTAL_LINE, 5s)) << run.server->output();
  // Nobody is asked before a viewer comes.
  EXPECT_EQ(consent(), "not_asked");
  EXPECT_EQ(count(run.portal->output(), "dialog shown"), 0u);

  auto moving = run.session.run({"weston-simple-shm"});
  ASSERT_EQ(moving_feed_problem(WIDTH, HEIGHT, 15s), "") << run.server->output() << run.portal->output();
  EXPECT_EQ(count(run.portal->output(), "dialog shown"), 1u) << run.portal->output();
  EXPECT_EQ(consent(), "allowed");
  EXPECT_TRUE(run.server->wait_for_output("Desktop portal: the PC allowed the remote control\n", 1s))
      << run.server->output();
}

// A portal with ScreenCast and no RemoteDesktop, as the wlroots desktops'
// is: the picture comes through its screen cast, the permission persists
// through the sources, the input goes another way, and the server outlives
// the portal.
TEST(PortalDesktop, APortalThatOnlyCastsShowsTheMovingClientKeepsThePermissionAndIsOutlived) {
  PortalRun run("allow", "us", "0");
  SKIP_WITHOUT_PORTAL(run);
  ASSERT_TRUE(run.start_server()) << run.server->output();
  EXPECT_TRUE(run.server->wait_for_output(
      "Screen capture: desktop portal screen cast (PipeWire); allow the screen cast on the PC when it asks\n", 5s))
      << run.server->output();
  // Input goes through uinput where it can, never through the portal.
  EXPECT_TRUE(uinput_or_why(input_line(run.server->output()))) << run.server->output();

  auto moving = run.session.run({"weston-simple-shm"});
  ASSERT_EQ(moving_feed_problem(WIDTH, HEIGHT, 15s), "") << run.server->output() << run.portal->output();
  EXPECT_EQ(count(run.portal->output(), "call SelectDevices"), 0u) << run.portal->output();
  EXPECT_EQ(count(run.portal->output(), "dialog shown"), 1u) << run.portal->output();
  EXPECT_EQ(consent(), "allowed");
  EXPECT_EQ(run.tokens_sent(), (std::vector<std::string>{"none"})) << run.portal->output();
  const std::string token = run.stored_token();
  ASSERT_FALSE(token.empty()) << run.portal->output();
  run.stop_server();

  // The next run sends the kept permission back and the PC is not asked.
  ASSERT_TRUE(run.start_server()) << run.server->output();
  MjpegClient again;
  ASSERT_FALSE(first_picture(again, 15s).empty()) << run.server->output() << run.portal->output();
  EXPECT_EQ(run.tokens_sent(), (std::vector<std::string>{"none", token})) << run.portal->output();
  EXPECT_EQ(count(run.portal->output(), "dialog shown"), 1u) << run.portal->output();

  // The portal goes away: the server says so once and lives on; a portal
  // that comes back casts again for the next viewer.
  run.portal->signal(SIGKILL);
  run.portal->wait_exit(10s);
  ASSERT_TRUE(run.server->wait_for_output("Desktop portal unavailable: ", 10s)) << run.server->output();
  EXPECT_EQ(http_request("GET", "/api/health").status, 200);
  ASSERT_TRUE(run.start_portal()) << run.portal->output();
  EXPECT_EQ(moving_feed_problem(WIDTH, HEIGHT, 15s), "") << run.server->output() << run.portal->output();
  EXPECT_EQ(count(run.server->output(), "Desktop portal unavailable: "), 1u) << run.server->output();
  EXPECT_TRUE(run.server->wait_for_output("Desktop portal remote control is back\n", 1s)) << run.server->output();
}

TEST(PortalDesktop, PointerAndTypedTextReachAWaylandClientThroughThePortal) {
  PortalRun run("allow", "tr");
  SKIP_WITHOUT_PORTAL(run);
  ASSERT_TRUE(run.start_server()) << run.server->output();
  // The remote control is allowed once the feed shows the desktop; the
  // client's window, opened after that, shows in the same feed.
  std::unique_ptr<ChildProcess> client;
  ASSERT_TRUE(feed_shows_window([&] { client = run.session.run(event_demo_command()); }, 10s))
      << "the client's window never showed\n" << run.server->output() << run.portal->output();
  ASSERT_EQ(consent(), "allowed");
  WsClient ws;
  send_pointer_and_text(ws, "aç ğ ı İ ö ş ü");

  const std::u32string want = U"aç ğ ı İ ö ş ü\r";
  const ClientLog log = wait_for_client_log(*client, want.size(), 2, 10s);
  ASSERT_GE(log.motions.size(), 2u) << client->output() << run.server->output() << run.portal->output();
  const auto [x0, y0] = log.motions[log.motions.size() - 2];
  const auto [x1, y1] = log.motions.back();
  // A relative motion through the portal is the compositor's to accelerate:
  // it goes the way asked, by at least what was asked.
  EXPECT_GE(x1 - x0, 7.0) << client->output();
  EXPECT_GE(y1 - y0, 3.0) << client->output();
  EXPECT_NEAR((y1 - y0) / (x1 - x0), 3.0 / 7.0, 0.05) << client->output();
  EXPECT_EQ(log.buttons, (std::vector<std::string>{"272 pressed", "272 released"})) << client->output();
  EXPECT_EQ(utf8(log.typed), utf8(want)) << client->output();

  // The page hears where the pointer is from the portal's cast, as through
  // mutter's own: an absolute move is exact.
  ws.send_text(R"({"type":"MousePos","data":{"x":0.25,"y":0.75}})");
  const auto seen = pointer_until(ws, [](const nlohmann::json& d) { return at_pixel(d, 320, 540, WIDTH, HEIGHT); }, 5s);
  ASSERT_TRUE(seen) << run.server->output();
  EXPECT_TRUE(at_pixel(*seen, 320, 540, WIDTH, HEIGHT)) << seen->dump();
  EXPECT_EQ((*seen)["visible"], true) << seen->dump();
  EXPECT_EQ((*seen)["shape"], "arrow") << seen->dump();
  EXPECT_TRUE(ws.open()) << run.server->output();
}

TEST(PortalDesktop, TheRestoreTokenSparesTheDialogNextTimeAndAStaleOneIsReplaced) {
  PortalRun run("allow");
  SKIP_WITHOUT_PORTAL(run);
  const auto picture = [&] {
    MjpegClient viewer;
    return !first_picture(viewer, 15s).empty();
  };

  ASSERT_TRUE(run.start_server()) << run.server->output();
  ASSERT_TRUE(picture()) << run.server->output() << run.portal->output();
  const std::string first = run.stored_token();
  ASSERT_FALSE(first.empty()) << run.portal->output();
  EXPECT_EQ(run.tokens_sent(), (std::vector<std::string>{"none"})) << run.portal->output();
  struct stat st {};
  ASSERT_EQ(stat(run.token_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(run.server->wait_for_output("a dialog asks there", 1s)) << run.server->output();
  run.stop_server();
  // A secret of sorts: the log never shows it.
  EXPECT_EQ(run.server->output().find(first), std::string::npos) << run.server->output();

  // The next run sends it back and the PC is not asked.
  ASSERT_TRUE(run.start_server()) << run.server->output();
  ASSERT_TRUE(picture()) << run.server->output() << run.portal->output();
  EXPECT_EQ(run.tokens_sent(), (std::vector<std::string>{"none", first})) << run.portal->output();
  EXPECT_EQ(count(run.portal->output(), "dialog shown"), 1u) << run.portal->output();
  EXPECT_EQ(count(run.portal->output(), "restored"), 1u) << run.portal->output();
  EXPECT_TRUE(run.server->wait_for_output("allowed (with the permission kept from last time)", 1s))
      << run.server->output();
  const std::string second = run.stored_token();
  EXPECT_FALSE(second.empty());
  EXPECT_NE(second, first);
  run.stop_server();
  EXPECT_EQ(run.server->output().find("a dialog asks there"), std::string::npos) << run.server->output();

  // A token the portal no longer knows: it asks, and the new token replaces it.
  std::ofstream(run.token_file()) << "revoked-token\n";
  ASSERT_TRUE(run.start_server()) << run.server->output();
  ASSERT_TRUE(picture()) << run.server->output() << run.portal->output();
  EXPECT_EQ(run.tokens_sent().back(), "revoked-token");
  EXPECT_EQ(count(run.portal->output(), "dialog shown"), 2u) << run.portal->output();
  const std::string third = run.stored_token();
  EXPECT_FALSE(third.empty());
  EXPECT_NE(third, "revoked-token");
}

TEST(PortalDesktop, ARefusedDialogIsSaidOnceAndAskedAgainForTheNextViewer) {
  PortalRun run("refuse,allow");
  SKIP_WITHOUT_PORTAL(run);
  ASSERT_TRUE(run.start_server()) << run.server->output();

  MjpegClient first_viewer;
  ASSERT_EQ(first_viewer.head().status, 200);
  ASSERT_TRUE(run.server->wait_for_output(REFUSED_LINE, 15s)) << run.server->output() << run.portal->output();
  EXPECT_TRUE(consent_becomes("refused", 2s)) << consent();
  // The viewer that was refused stays and gets nothing; the PC is not asked
  // again for it, and the server says it once.
  EXPECT_FALSE(first_viewer.next_part(3s).has_value());
  EXPECT_EQ(count(run.portal->output(), "dialog shown"), 1u) << run.portal->output();
  EXPECT_EQ(count(run.server->output(), REFUSED_LINE), 1u) << run.server->output();
  EXPECT_TRUE(run.server->running());
  EXPECT_EQ(http_request("GET", "/api/health").status, 200);

  // A new viewer: the PC is asked again, allows, and both see the screen.
  MjpegClient second_viewer;
  EXPECT_FALSE(first_picture(second_viewer, 15s).empty()) << run.server->output() << run.portal->output();
  EXPECT_FALSE(first_picture(first_viewer, 5s).empty());
  EXPECT_EQ(count(run.portal->output(), "dialog shown"), 2u) << run.portal->output();
  EXPECT_EQ(consent(), "allowed");
}

}  // namespace
}  // namespace vt::test
