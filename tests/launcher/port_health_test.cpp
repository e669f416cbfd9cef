// What the window says about a server that hangs and about a port 8000 that
// something else holds: the launcher in-process on Qt's offscreen platform,
// the real server executable on a private Xvfb, in a network of its own.

#include "support/launcher_harness.h"
#include "support/x_session.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

namespace vt::launcher {
namespace {

using namespace testing;

// Port 8000 is fixed: a network of our own, else the CTest resource lock
// keeps the others away. Taken before main, while this is the only thread,
// so that every socket and child of the test is in it.
const bool in_private_network = [] {
  become_subreaper();
  return enter_private_network();
}();
using Clock = std::chrono::steady_clock;

// A program of another kind that holds port 8000 and answers nothing.
constexpr const char* kPortHolder =
    "import socket, time\n"
    "s = socket.socket()\n"
    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "s.bind(('0.0.0.0', 8000))\n"
    "s.listen()\n"
    "time.sleep(120)\n";

// A stand-in for a server on a desktop whose portal asks the PC for consent:
// it answers the health route with the "consent" member written in the file
// named after --consent-file, as the server reports the dialog's progress.
constexpr const char* kConsentServer =
    "#!/usr/bin/env python3\n"
    "import http.server, sys\n"
    "path = sys.argv[sys.argv.index('--consent-file') + 1]\n"
    "class H(http.server.BaseHTTPRequestHandler):\n"
    "    def do_GET(self):\n"
    "        body = ('{\"status\":\"ok\",\"consent\":\"%s\"}' % open(path).read().strip()).encode()\n"
    "        self.send_response(200)\n"
    "        self.send_header('Content-Type', 'application/json')\n"
    "        self.send_header('Content-Length', str(len(body)))\n"
    "        self.send_header('Connection', 'close')\n"
    "        self.end_headers()\n"
    "        self.wfile.write(body)\n"
    "    def log_message(self, *a): pass\n"
    "http.server.HTTPServer.allow_reuse_address = True\n"
    "try:\n"
    "    http.server.HTTPServer(('0.0.0.0', 8000), H).serve_forever()\n"
    "except KeyboardInterrupt:\n"
    "    pass\n";

// `name` as found on PATH; empty when it is not there.
std::filesystem::path on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (std::size_t start = 0; start <= dirs.size();) {
    const auto end = std::min(dirs.find(':', start), dirs.size());
    const auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

class PortAndHealth : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok()) << "Xvfb did not start";
    // The server the launcher starts inherits this display.
    setenv("DISPLAY", display_.name().c_str(), 1);
    ASSERT_FALSE(port_answers(8000)) << "port 8000 is in use before the test";
  }
  void TearDown() override {
    launcher_.reset();
    for (pid_t pid : others_) {
      kill(pid, SIGKILL);
      wait_child(pid, std::chrono::seconds(5));
    }
  }

  ServerLauncher& make(const std::string& lang = "en") {
    LauncherSettings settings = test_settings(VT_SERVER_EXE, dir_.path(), false, lang);
    settings.watch_port = true;
    launcher_ = std::make_unique<ServerLauncher>(std::move(settings));
    return *launcher_;
  }

  // A program of the test's own, ended by its id at the end.
  pid_t run_other(const std::filesystem::path& program, const std::vector<std::string>& args) {
    const pid_t pid = spawn_program(program, args, {"DISPLAY=" + display_.name()});
    if (pid > 0) others_.push_back(pid);
    return pid;
  }

  bool wait_for_port(int timeout_ms) {
    return wait_until([] { return port_answers(8000); }, timeout_ms);
  }

  QString status() const { return launcher_->status_text->text(); }
  QString sub() const { return launcher_->status_sub->text(); }

  PrivateDisplay display_;
  TempDir dir_;
  std::unique_ptr<ServerLauncher> launcher_;
  std::vector<pid_t> others_;
};

TEST_F(PortAndHealth, AStoppedServerShowsNotRespondingAndStopStillEndsIt) {
  ServerLauncher& l = make();
  click(l.start_btn);
  ASSERT_TRUE(wait_until([&] { return status() == "Server Online"; }, 5000)) << status().toStdString();
  ASSERT_TRUE(l.proc);
  const pid_t server = l.proc->pid();
  // Answering, it stays Online past several health questions.
  pump(5000);
  EXPECT_EQ(status(), "Server Online");

  kill(server, SIGSTOP);
  const auto stopped = Clock::now();
  ASSERT_TRUE(wait_until([&] { return status() == "Server Not Responding"; }, 10000)) << status().toStdString();
  EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(10));
  EXPECT_EQ(sub(), "No answer on port 8000 for a few seconds");
  EXPECT_EQ(fg_name(l.status_text), "#ffaa00");
  EXPECT_TRUE(l.stop_enabled);
  EXPECT_TRUE(l.url_row->isVisible());
  l._toggle_lang();
  EXPECT_EQ(status(), QString::fromUtf8("Sunucu Yanıt Vermiyor"));
  EXPECT_EQ(sub(), QString::fromUtf8("Birkaç saniyedir 8000 portundan yanıt yok"));
  l._toggle_lang();

  const auto stop_clicked = Clock::now();
  ASSERT_TRUE(click_stop_and_wait(l));
  // Continued along with the break, it ends by itself well before the forced end.
  EXPECT_LT(Clock::now() - stop_clicked, std::chrono::milliseconds(2500));
  EXPECT_EQ(status(), "Server Offline");
  EXPECT_FALSE(process_exists(server));
  EXPECT_FALSE(port_answers(8000));
}

TEST_F(PortAndHealth, AServerThatAnswersAgainIsOnlineAgain) {
  ServerLauncher& l = make();
  click(l.start_btn);
  ASSERT_TRUE(wait_until([&] { return status() == "Server Online"; }, 5000));
  const pid_t server = l.proc->pid();
  kill(server, SIGSTOP);
  ASSERT_TRUE(wait_until([&] { return status() == "Server Not Responding"; }, 10000));
  kill(server, SIGCONT);
  ASSERT_TRUE(wait_until([&] { return status() == "Server Online"; }, 5000)) << status().toStdString();
  EXPECT_EQ(sub(), "Streaming on local network");
  EXPECT_EQ(fg_name(l.status_text), "#00d68f");
  ASSERT_TRUE(click_stop_and_wait(l));
}

TEST_F(PortAndHealth, TheStatusLineSaysToAllowTheRemoteControlOnThePcWhileItAsks) {
  if (on_path("python3").empty()) GTEST_SKIP() << "python3 is not installed";
  const auto consent_file = dir_.path() / "consent";
  const auto set_consent = [&](const char* consent) { std::ofstream(consent_file) << consent; };
  set_consent("waiting");
  const auto server = dir_.path() / "consent-server";
  std::ofstream(server) << kConsentServer;
  std::filesystem::permissions(server, std::filesystem::perms::owner_all);
  LauncherSettings settings = test_settings(server, dir_.path(), false, "en");
  settings.watch_port = true;
  settings.server_command.args.push_back("--consent-file");
  settings.server_command.args.push_back(consent_file.string());
  launcher_ = std::make_unique<ServerLauncher>(std::move(settings));
  ServerLauncher& l = *launcher_;
  click(l.start_btn);
  ASSERT_TRUE(wait_until([&] { return status() == "Server Online"; }, 5000)) << status().toStdString();
  EXPECT_TRUE(wait_until([&] { return sub() == "Allow the remote control on the PC when it asks"; }, 6000))
      << sub().toStdString();
  l._toggle_lang();
  EXPECT_EQ(sub(), QString::fromUtf8("Bilgisayarda sorulduğunda uzaktan denetime izin verin"));
  l._toggle_lang();
  set_consent("refused");
  EXPECT_TRUE(wait_until([&] { return sub() == "The PC refused the remote control; it asks again for the next device"; },
                         6000))
      << sub().toStdString();
  set_consent("allowed");
  EXPECT_TRUE(wait_until([&] { return sub() == "Streaming on local network"; }, 6000)) << sub().toStdString();
  EXPECT_EQ(status(), "Server Online");
  ASSERT_TRUE(click_stop_and_wait(l));
}

struct PortCase {
  const char* name;
  const char* lang;
  const char* status;
  const char* sub_start;  // the cause names the program and its id after this
  const char* sub_end;
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

class PortTaken : public PortAndHealth, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortTaken, StartNamesTheProgramAndStartsNoServer) {
  const PortCase& c = GetParam();
  const auto python = on_path("python3");
  if (python.empty()) GTEST_SKIP() << "python3 is not installed";
  const pid_t holder = run_other(python, {"-c", kPortHolder});
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(wait_for_port(5000)) << "the stand-in program did not take port 8000";
  ServerLauncher& l = make(c.lang);
  const auto children_before = children_of(getpid()).size();  // the display and the port's holder
  click(l.start_btn);
  EXPECT_EQ(status(), QString::fromUtf8(c.status));
  const std::string expected = std::string(c.sub_start) + "python3 (PID " + std::to_string(holder) + ")" + c.sub_end;
  EXPECT_EQ(sub().toStdString(), expected);
  EXPECT_EQ(fg_name(l.status_text), "#ff5c5c");
  EXPECT_FALSE(l.proc) << "a server was started against the taken port";
  EXPECT_EQ(children_of(getpid()).size(), children_before) << "a process was started";
  EXPECT_FALSE(l.stop_enabled);

  // Once the port is free START starts the server.
  kill(holder, SIGKILL);
  wait_child(holder, std::chrono::seconds(5));
  others_.clear();
  click(l.start_btn);
  EXPECT_TRUE(wait_until([&] { return l.server_running; }, 5000)) << status().toStdString();
  EXPECT_TRUE(click_stop_and_wait(l));
}

INSTANTIATE_TEST_SUITE_P(
    Languages, PortTaken,
    ::testing::Values(PortCase{"English", "en", "Port 8000 In Use", "Taken by ", "; close it, then press START"},
                      PortCase{"Turkish", "tr", "8000 Portu Kullanımda", "", " kullanıyor; kapatıp START'a basın"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(PortAndHealth, ARunningServerOfThisProgramIsNamedAsSuch) {
  const pid_t other = run_other(VT_SERVER_EXE, {"--run-server"});
  ASSERT_GT(other, 0);
  ASSERT_TRUE(wait_until([] { return http_get(8000, "/api/health").value_or(0) == 200; }, 10000));
  ServerLauncher& l = make();
  click(l.start_btn);
  EXPECT_EQ(status(), "Server Already Running");
  EXPECT_EQ(sub(), "A server of this program already answers on port 8000");
  EXPECT_EQ(fg_name(l.status_text), "#ffaa00");
  EXPECT_FALSE(l.proc);
  l._toggle_lang();
  EXPECT_EQ(status(), QString::fromUtf8("Sunucu Zaten Çalışıyor"));
  EXPECT_EQ(sub(), QString::fromUtf8("Bu programın bir sunucusu 8000 portunda zaten yanıt veriyor"));
  EXPECT_TRUE(process_exists(other));
}

}  // namespace
}  // namespace vt::launcher
