// The small routes and the request checks, against the real executable.

#include "tests/e2e/server_fixture.h"
#include "tests/support/desktop_handlers.h"
#include "tests/support/temp_dir.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vt::test {
namespace {

namespace fs = std::filesystem;

// Children of `pid` that have ended but were not reaped.
int zombie_children(pid_t pid) {
  int zombies = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == pid && state == 'Z') ++zombies;
  }
  return zombies;
}

// A recording xdg-open first on the server's PATH: each call appends its
// arguments as one line to record(). Both launchers count as installed,
// unless told otherwise.
class OpenerStandIn {
 public:
  explicit OpenerStandIn(bool installed = true) : record_(bin_.path() / "opened") {
    {
      std::ofstream script(bin_.path() / "xdg-open");
      script << "#!/bin/sh\necho \"$@\" >> '" << record_.string() << "'\n";
    }
    fs::permissions(bin_.path() / "xdg-open", fs::perms::owner_all);
    if (installed) {
      handlers_.add("steam", "true %u");
      handlers_.add("com.epicgames.launcher", "true %u");
    }
  }
  ChildOptions options() const {
    ChildOptions o;
    o.env["PATH"] = bin_.path().string() + ":/usr/bin:/bin";
    handlers_.apply(o);
    return o;
  }
  const fs::path& record() const { return record_; }

 private:
  TempDir bin_;
  fs::path record_;
  DesktopHandlers handlers_;
};

TEST(ServerRoutes, PageManifestAndHealth) {
  // A profile whose language has no recognition data: no OCR engine.
  ChildOptions options;
  options.env["LANG"] = "de_DE.UTF-8";
  options.unset_env = {"LC_ALL", "LC_MESSAGES", "LANGUAGE"};
  // Nor a sound server.
  options.env["PULSE_SERVER"] = "unix:/nonexistent/vt-no-sound-server";
  ServerRun run(640, 480, options);
  ASSERT_TRUE(run.ready) << run.server->output();

  const auto page = http_request("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.at("content-type"), "text/html; charset=utf-8");
  // No network but loopback in the test's namespace: the page names the loopback address.
  EXPECT_NE(page.body.find("127.0.0.1:8000"), std::string::npos) << page.body;
  // The page's entry module, served beside it, pulls in the module that opens the feed.
  ASSERT_NE(page.body.find("/static/main.js"), std::string::npos) << page.body;
  const auto entry = http_request("GET", "/static/main.js");
  EXPECT_EQ(entry.status, 200);
  EXPECT_EQ(entry.headers.at("content-type"), "text/javascript; charset=utf-8");
  const auto feed = http_request("GET", "/static/feed.js");
  EXPECT_EQ(feed.status, 200);
  EXPECT_NE(feed.body.find("export function openFeed"), std::string::npos);
  EXPECT_EQ(feed.headers.at("cross-origin-resource-policy"), "same-origin");

  const auto manifest = http_request("GET", "/manifest.json");
  EXPECT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.headers.at("content-type"), "application/json");
  EXPECT_EQ(manifest.body,
            R"({"name":"Velmora Tandrix","short_name":"Tandrix","display":"fullscreen","orientation":"landscape",)"
            R"("background_color":"#0a0a0a","theme_color":"#00ff88","start_url":"/","icons":[]})");

  const auto health = http_request("GET", "/api/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok","gamepad":false,"ocr":false,"sound":false})");

  // Start-up prints exactly the gamepad line, then the OCR line.
  const std::string out = run.server->output();
  const auto pad = out.find("Virtual Gamepad Disabled: ");
  const auto ocr = out.find("OCR Engine Init Failed: ");
  EXPECT_EQ(pad, 0u) << out;
  EXPECT_NE(ocr, std::string::npos) << out;
  EXPECT_LT(pad, ocr);
  // On an X session the input line names XTest.
  EXPECT_NE(out.find("\nInput: X11 (XTest)\n"), std::string::npos) << out;

  EXPECT_EQ(http_request("GET", "/nowhere").status, 404);
  EXPECT_EQ(http_request("POST", "/api/health").status, 405);
  EXPECT_EQ(http_request("GET", "/api/launch/desktop").status, 405);
}

TEST(ServerRoutes, LaunchTable) {
  OpenerStandIn opener;
  ServerRun run(320, 240, opener.options());
  ASSERT_TRUE(run.ready) << run.server->output();
  const fs::path& record = opener.record();

  struct Case {
    const char* id;
    const char* answer;
    const char* opened;  // what the stand-in was asked to open, "" for nothing
  };
  const Case cases[] = {
      {"steam", R"({"status":"launched","app":"Steam Big Picture"})", "steam://open/bigpicture\n"},
      {"epic", R"({"status":"launched","app":"Epic Games"})", "com.epicgames.launcher://\n"},
      {"desktop", R"({"status":"ready","app":"Desktop"})", ""},
      {"Steam", "null", ""},
      {"EPIC", "null", ""},
      {"other", "null", ""},
  };
  for (const auto& c : cases) {
    fs::remove(record);
    const auto res = http_request("POST", std::string("/api/launch/") + c.id);
    EXPECT_EQ(res.status, 200) << c.id;
    EXPECT_EQ(res.headers.at("content-type"), "application/json") << c.id;
    EXPECT_EQ(res.body, c.answer) << c.id;
    // The stand-in may have created the file without having written its line yet.
    std::string opened;
    for (int i = 0; i < 150; ++i) {
      opened.clear();
      if (std::ifstream in(record); in) opened.assign(std::istreambuf_iterator<char>(in), {});
      if (*c.opened == '\0' || (!opened.empty() && opened.back() == '\n')) break;
      usleep(20000);
    }
    EXPECT_EQ(opened, c.opened) << c.id;
  }
  usleep(300000);
  EXPECT_EQ(zombie_children(run.server->pid()), 0);
}

TEST(ServerRoutes, LaunchWithoutOpenerAnswersError) {
  TempDir empty;
  DesktopHandlers handlers;
  handlers.add("steam", "true %u");
  ChildOptions options;
  options.env["PATH"] = empty.path().string();
  handlers.apply(options);
  ServerRun run(320, 240, options);
  ASSERT_TRUE(run.ready) << run.server->output();
  const auto res = http_request("POST", "/api/launch/steam");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"status":"error","message":"xdg-open: No such file or directory"})");
}

TEST(ServerRoutes, LaunchOfALauncherThatIsNotInstalledStartsNothing) {
  // An empty desktop database; the opener would record any call.
  OpenerStandIn opener(false);
  ServerRun run(320, 240, opener.options());
  ASSERT_TRUE(run.ready) << run.server->output();
  EXPECT_EQ(http_request("POST", "/api/launch/steam").body,
            R"({"status":"missing","app":"Steam Big Picture","message":"not installed on this PC"})");
  EXPECT_EQ(http_request("POST", "/api/launch/epic").body,
            R"({"status":"missing","app":"Epic Games","message":"not installed on this PC"})");
  EXPECT_EQ(http_request("POST", "/api/launch/desktop").body, R"({"status":"ready","app":"Desktop"})");
  usleep(300000);
  EXPECT_FALSE(fs::exists(opener.record())) << "something was opened";
}

TEST(ServerRoutes, LaunchRunsTheProgramRegisteredForTheScheme) {
  if (std::system("command -v xdg-open >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "xdg-open is not installed (scripts/install-deps.sh installs xdg-utils)";
  }
  // A launcher as its installer registers it: a desktop entry for its scheme
  // and the default in mimeapps.list, its program a script that records
  // the URI it was given.
  TempDir bin;
  const fs::path record = bin.path() / "started";
  {
    std::ofstream script(bin.path() / "fake-steam");
    script << "#!/bin/sh\necho \"$1\" > '" << record.string() << ".part'\nmv '" << record.string() << ".part' '"
           << record.string() << "'\n";
  }
  fs::permissions(bin.path() / "fake-steam", fs::perms::owner_all);
  DesktopHandlers handlers;
  handlers.add("steam", (bin.path() / "fake-steam").string() + " %u");
  ChildOptions options;
  handlers.apply(options);
  // No desktop of its own: the opener reads the freedesktop.org lists.
  options.unset_env.insert(options.unset_env.end(), {"KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "DESKTOP_SESSION",
                                                     "XDG_SESSION_DESKTOP", "BROWSER"});
  ServerRun run(320, 240, options);
  ASSERT_TRUE(run.ready) << run.server->output();

  EXPECT_EQ(http_request("POST", "/api/launch/steam").body, R"({"status":"launched","app":"Steam Big Picture"})");
  std::string started;
  for (int i = 0; i < 250 && started.empty(); ++i) {
    if (std::ifstream in(record); in) std::getline(in, started);
    if (started.empty()) usleep(20000);
  }
  EXPECT_EQ(started, "steam://open/bigpicture");
  EXPECT_EQ(http_request("POST", "/api/launch/epic").body,
            R"({"status":"missing","app":"Epic Games","message":"not installed on this PC"})");
}

TEST(ServerRoutes, ForeignHostAndCrossSiteRequestsAreRefused) {
  OpenerStandIn opener;
  ServerRun run(320, 240, opener.options());
  ASSERT_TRUE(run.ready) << run.server->output();
  const fs::path& record = opener.record();

  char name[256] = {};
  gethostname(name, sizeof name - 1);
  struct Case {
    std::string method, target;
    Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/health", {{"Host", "evil.example:8000"}}, 403},
      {"GET", "/", {{"Host", "rebind.attacker.test"}}, 403},
      {"GET", "/video_feed", {{"Host", "evil.example"}}, 403},
      {"GET", "/api/health", {{"Host", "localhost:8000"}}, 200},
      {"GET", "/api/health", {{"Host", "192.168.1.20:8000"}}, 200},
      {"GET", "/api/health", {{"Host", std::string(name) + ":8000"}}, 200},
      {"GET", "/api/health", {{"Host", std::string(name) + ".local:8000"}}, 200},
      {"POST", "/api/launch/steam", {{"Origin", "http://evil.example"}}, 403},
      {"POST", "/api/launch/steam", {{"Origin", "http://127.0.0.1:8001"}}, 403},
      {"POST", "/api/launch/steam", {{"Origin", "null"}}, 403},
      {"GET", "/ws", {{"Origin", "http://evil.example"}, {"Upgrade", "websocket"}, {"Connection", "Upgrade"},
                      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "13"}}, 403},
      {"GET", "/ws/video", {{"Origin", "http://evil.example"}, {"Upgrade", "websocket"}, {"Connection", "Upgrade"},
                            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "13"}}, 403},
      {"POST", "/api/launch/desktop", {{"Origin", "http://127.0.0.1:8000"}}, 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_request(c.method, c.target, c.headers).status, c.status)
        << c.method << " " << c.target << " " << c.headers.front().second;
  }
  usleep(300000);
  EXPECT_FALSE(fs::exists(record)) << "a refused request started the opener";
}

TEST(ServerRoutes, MissingTemplateFailsOnlyThatRequest) {
  // A copy of the executable outside the build tree is a packaged program
  // without a data directory: its resources are looked for beside it.
  TempDir pkg;
  fs::copy_file(server_executable(), pkg.path() / "velmora-tandrix");
  ChildOptions options;
  options.args = {(pkg.path() / "velmora-tandrix").string(), "--run-server"};
  options.cwd = "/";
  ServerRun run(320, 240, options);
  ASSERT_TRUE(run.ready) << run.server->output();

  EXPECT_EQ(http_request("GET", "/").status, 500);
  EXPECT_EQ(http_request("GET", "/api/health").status, 200);

  fs::create_directories(pkg.path() / "templates");
  std::ofstream(pkg.path() / "templates" / "index.html") << "<p>{{host_ip}} {{request.path}}</p>";
  const auto page = http_request("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<p>127.0.0.1 /</p>");

  // Server mode works in the program directory, wherever it was started from.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(run.server->pid()) + "/cwd"), pkg.path());
}

TEST(ServerRoutes, PackagedServerWithoutStandardOutputServes) {
  TempDir pkg;
  fs::create_directories(pkg.path() / "bin");
  fs::create_directories(pkg.path() / "share" / "velmora-tandrix" / "templates");
  fs::copy_file(server_executable(), pkg.path() / "bin" / "velmora-tandrix");
  std::ofstream(pkg.path() / "share" / "velmora-tandrix" / "templates" / "index.html") << "packaged {{host_ip}}";
  ChildOptions options;
  options.args = {(pkg.path() / "bin" / "velmora-tandrix").string(), "--run-server"};
  options.close_stdout = true;
  ServerRun run(320, 240, options);
  ASSERT_TRUE(run.ready) << run.server->output();
  // Start-up printed its lines into the null device instead of failing.
  const std::string fd1 = "/proc/" + std::to_string(run.server->pid()) + "/fd/1";
  EXPECT_EQ(fs::read_symlink(fd1), "/dev/null");
  EXPECT_EQ(http_request("GET", "/").body, "packaged 127.0.0.1");
}

TEST(ServerProcess, BreakSignalsEndServingWithSuccess) {
  for (int sig : {SIGINT, SIGTERM}) {
    ServerRun run(320, 240);
    ASSERT_TRUE(run.ready) << run.server->output();
    MjpegClient viewer;  // an open feed must not hold the process up
    ASSERT_TRUE(viewer.next_part().has_value());
    const auto start = std::chrono::steady_clock::now();
    run.server->signal(sig);
    const auto code = run.server->wait_exit(1s);
    ASSERT_TRUE(code.has_value()) << "still running 1 s after signal " << sig;
    EXPECT_EQ(*code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
}

TEST(ServerProcess, SecondInstanceOnTakenPortFails) {
  ServerRun first(320, 240);
  ASSERT_TRUE(first.ready);
  ChildProcess second({.args = {server_executable(), "--run-server"}, .env = {{"DISPLAY", first.xvfb.display()}}});
  const auto code = second.wait_exit(5s);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_TRUE(first.server->running());
  EXPECT_EQ(http_request("GET", "/api/health").status, 200);
}

TEST(ServerProcess, NoDisplayFailsStartUp) {
  ChildProcess server({.args = {server_executable(), "--run-server"}, .unset_env = {"DISPLAY"}});
  const auto code = server.wait_exit(5s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_FALSE(wait_for_port(8000, 200ms));
}

TEST(ServerProcess, StandaloneEntryAnnouncesAndLogs) {
  ServerRun run(320, 240, {.args = {standalone_server_executable()}});
  ASSERT_TRUE(run.ready);
  EXPECT_TRUE(run.server->wait_for_output("Server starting at http://127.0.0.1:8000\n", 2s)) << run.server->output();
  http_request("GET", "/api/health");
  EXPECT_TRUE(run.server->wait_for_output("\"GET /api/health HTTP/1.1\" 200", 2s)) << run.server->output();
}

TEST(ServerProcess, ServerModeLogsNoRequests) {
  ServerRun run(320, 240);
  ASSERT_TRUE(run.ready);
  http_request("GET", "/api/health");
  usleep(200000);
  EXPECT_EQ(run.server->output().find("GET /api/health"), std::string::npos) << run.server->output();
}

TEST(ServerLimits, OversizedAndSlowHeadersCloseTheConnection) {
  ServerRun run(320, 240);
  ASSERT_TRUE(run.ready);
  // 9 KiB of header is past the limit: no answer, the connection ends.
  EXPECT_THROW(http_request("GET", "/api/health", {{"X-Padding", std::string(9 * 1024, 'a')}}), std::runtime_error);
  EXPECT_EQ(http_request("GET", "/api/health", {{"X-Padding", std::string(6 * 1024, 'a')}}).status, 200);

  // A header that never completes is cut off after 10 s.
  const int fd = [] {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8000);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return s;
  }();
  const char partial[] = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_GT(send(fd, partial, sizeof partial - 1, 0), 0);
  const auto start = std::chrono::steady_clock::now();
  char c = 0;
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 15000), 1);
  EXPECT_EQ(recv(fd, &c, 1, 0), 0) << "expected the server to close";
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GT(waited, 9s);
  EXPECT_LT(waited, 12s);
  close(fd);
}

}  // namespace
}  // namespace vt::test
