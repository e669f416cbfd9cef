// Faults of the server's surroundings, against the real executable: its
// standard output closed, programs it launched outliving it, a flood of
// launch requests, huge logged values, and the X server going away.

#include "tests/load/load_fixture.h"
#include "tests/support/desktop_handlers.h"
#include "tests/support/netns.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"

#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace vt::test {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Reads one HTTP answer with a Content-Length body from `s`.
HttpResponse read_answer(Socket& s, std::string& pending) {
  HttpResponse res;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::size_t end = std::string::npos;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (!s.receive_some(pending, 100ms)) break;
  }
  if (end == std::string::npos) return res;
  const std::string head = pending.substr(0, end);
  res.status = std::stoi(head.substr(9, 3));
  std::smatch m;
  std::size_t length = 0;
  if (std::regex_search(head, m, std::regex("[Cc]ontent-[Ll]ength: *([0-9]+)"))) length = std::stoul(m[1]);
  if (std::regex_search(head, m, std::regex("[Rr]etry-[Aa]fter: *([0-9]+)"))) res.headers["retry-after"] = m[1];
  while (pending.size() < end + 4 + length && std::chrono::steady_clock::now() < deadline) {
    if (!s.receive_some(pending, 100ms)) break;
  }
  res.body = pending.substr(end + 4, length);
  pending.erase(0, end + 4 + length);
  return res;
}

TEST(ProcessFaults, ClosedStandardOutputDoesNotEndTheServer) {
  Xvfb xvfb(320, 240);
  // The standalone entry logs every request: `velmora-tandrix-server | head -n 5`.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = spawn_process({.args = {standalone_server_executable()},
                                   .search_path = false,
                                   .env = {{"DISPLAY", xvfb.display()}},
                                   .fds = {ChildFd::copy_of(fds[1], STDOUT_FILENO), ChildFd::closed(fds[0]),
                                           ChildFd::closed(fds[1])}});
  close(fds[1]);

  // The start-up lines (pad, input, capture, OCR, address), then the reader goes away.
  std::string text;
  char c = 0;
  while (std::count(text.begin(), text.end(), '\n') < 5 && read(fds[0], &c, 1) == 1) text.push_back(c);
  close(fds[0]);
  EXPECT_NE(text.find("Server starting at http://"), std::string::npos) << text;
  ASSERT_TRUE(wait_for_port(8000, 5s));

  for (int i = 0; i < 3; ++i) EXPECT_EQ(http_request("GET", "/api/health").status, 200) << "request " << i;
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the server ended, status " << status;
  kill(pid, SIGTERM);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A URI opener that records its open descriptors and its id, then stays,
// as a browser or game client started through it would.
class LingeringOpener {
 public:
  LingeringOpener() {
    std::ofstream script(dir_.path() / "xdg-open");
    script << "#!/bin/sh\n"
           << "for f in /proc/$$/fd/*; do readlink \"$f\"; done > '" << (dir_.path() / "fds").string() << ".part'\n"
           << "mv '" << (dir_.path() / "fds").string() << ".part' '" << (dir_.path() / "fds").string() << "'\n"
           << "echo $$ > '" << (dir_.path() / "pid").string() << "'\n"
           << "exec sleep 60 >/dev/null 2>&1\n";
    script.close();
    fs::permissions(dir_.path() / "xdg-open", fs::perms::owner_all);
    handlers_.add("steam", "true %u");
  }
  ~LingeringOpener() {
    if (const std::string pid = read_text(dir_.path() / "pid"); !pid.empty()) kill(std::stoi(pid), SIGKILL);
  }
  ChildOptions options() const {
    ChildOptions o;
    o.env["PATH"] = dir_.path().string() + ":/usr/bin:/bin";
    handlers_.apply(o);
    return o;
  }
  // The descriptors the opener held, once it has written them.
  std::string descriptors() const {
    for (int i = 0; i < 250 && !fs::exists(dir_.path() / "pid"); ++i) usleep(20000);
    return read_text(dir_.path() / "fds");
  }

 private:
  TempDir dir_{"vt-load"};
  DesktopHandlers handlers_;
};

TEST(ProcessFaults, LaunchedProgramHoldsNoSocketAndPortIsFreeAfterTheServer) {
  LingeringOpener opener;
  Xvfb xvfb(320, 240);
  ChildOptions options = opener.options();
  options.args = {server_executable(), "--run-server"};
  options.env["DISPLAY"] = xvfb.display();
  {
    ChildProcess server(options);
    ASSERT_TRUE(wait_for_port(8000, 10s)) << server.output();
    ASSERT_EQ(http_request("POST", "/api/launch/steam").status, 200);
    const std::string fds = opener.descriptors();
    ASSERT_FALSE(fds.empty());
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << "the launched program holds:\n" << fds;
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(5s), 0);
  }
  // The launched program still runs; a new server can take the port.
  ChildProcess again(options);
  EXPECT_TRUE(wait_for_port(8000, 10s)) << again.output();
  EXPECT_EQ(http_request("GET", "/api/health").status, 200);
  EXPECT_TRUE(again.running()) << again.output();
}

TEST(ProcessFaults, LaunchFloodStartsOneProgramPerAppAndInterval) {
  TempDir bin{"vt-load"};
  const fs::path record = bin.path() / "opened";
  {
    std::ofstream script(bin.path() / "xdg-open");
    script << "#!/bin/sh\necho \"$@\" >> '" << record.string() << "'\n";
  }
  fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
  DesktopHandlers handlers;
  handlers.add("steam", "true %u");
  handlers.add("com.epicgames.launcher", "true %u");
  ChildOptions options;
  options.env["PATH"] = bin.path().string() + ":/usr/bin:/bin";
  handlers.apply(options);
  ServerRun run(320, 240, options);
  ASSERT_TRUE(run.ready) << run.server->output();

  // 500 requests on one keep-alive connection, as fast as they are answered.
  Socket s;
  std::string pending;
  std::map<int, int> statuses;
  std::string refusal;
  std::string retry_after;
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(s.send_all("POST /api/launch/steam HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nContent-Length: 0\r\n\r\n"));
    const HttpResponse res = read_answer(s, pending);
    ++statuses[res.status];
    if (res.status == 429 && refusal.empty()) {
      refusal = res.body;
      retry_after = res.headers.count("retry-after") ? res.headers.at("retry-after") : "";
    }
  }
  EXPECT_EQ(statuses[200], 1);
  EXPECT_EQ(statuses[429], 499);
  EXPECT_EQ(refusal, R"({"detail":"steam was started less than 2 s ago; try again later"})");
  EXPECT_EQ(retry_after, "2");
  // Another app is not held back by this one.
  EXPECT_EQ(http_request("POST", "/api/launch/epic").body, R"({"status":"launched","app":"Epic Games"})");

  auto lines = [&] {
    const std::string text = read_text(record);
    return std::count(text.begin(), text.end(), '\n');
  };
  for (int i = 0; i < 100 && lines() < 2; ++i) usleep(20000);
  usleep(300000);
  EXPECT_EQ(lines(), 2) << read_text(record);

  // After the interval the app starts again.
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(http_request("POST", "/api/launch/steam").body, R"({"status":"launched","app":"Steam Big Picture"})");
}

TEST(ProcessFaults, HugeValuesCostOneShortLogLineEach) {
  ServerRun run(320, 240);
  ASSERT_TRUE(run.ready) << run.server->output();
  const std::size_t before = run.server->output().size();
  RawWebSocket control;
  ASSERT_TRUE(control.open());
  const std::string huge(60 * 1024, 'x');
  constexpr int COUNT = 200;
  for (int i = 0; i < COUNT; ++i) {
    ASSERT_TRUE(control.send_text(R"({"type":"MouseDown","data":{"button":")" + huge + R"("}})"));
  }
  control.send_text(R"({"type":"MouseDown","data":{"button":"sentinel"}})");
  ASSERT_TRUE(run.server->wait_for_output("MouseDown: sentinel", 10s));
  const std::string out = run.server->output().substr(before);
  EXPECT_EQ(occurrences(out, "MouseDown: " + std::string(200, 'x') + "...[cut, 61440 bytes in all]\n"), COUNT);
  EXPECT_LT(out.size(), COUNT * 300u);
}

TEST(ProcessFaults, NetworkFailuresAreLoggedAndOrdinaryEndsAreNot) {
  ServerRun run(320, 240);
  ASSERT_TRUE(run.ready) << run.server->output();
  // Ordinary ends: a finished request, a peer that closes, a WebSocket close.
  EXPECT_EQ(http_request("GET", "/api/health").status, 200);
  { Socket dropped; }
  {
    RawWebSocket ws;
    ASSERT_TRUE(ws.open());
    ws.send_close(1000);
    EXPECT_EQ(ws.wait_close(2s), 1000);
  }
  // A failure: a header over the limit.
  {
    Socket s;
    s.send_all("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string(9000, 'a') + "\r\n\r\n");
    EXPECT_TRUE(s.closed_by_peer(5s));
  }
  ASSERT_TRUE(run.server->wait_for_output("Connection failed: read: header limit exceeded\n", 5s))
      << run.server->output();
  // And one on the control channel: a message over its limit.
  {
    RawWebSocket ws;
    ASSERT_TRUE(ws.open());
    ws.send_text(std::string(70 * 1024, ' '));
    EXPECT_EQ(ws.wait_close(2s), 1009);
  }
  ASSERT_TRUE(run.server->wait_for_output("Connection failed: control channel: ", 5s)) << run.server->output();
  EXPECT_EQ(occurrences(run.server->output(), "Connection failed"), 2) << run.server->output();
}

TEST(ProcessFaults, FeedThatCannotGoOnSaysWhy) {
  ServerRun run(320, 240);
  ASSERT_TRUE(run.ready) << run.server->output();
  {
    RawWebSocket control;
    ASSERT_TRUE(control.open());
    control.send_text(R"({"type":"UpdateConfig","data":{"scale":0}})");
    ASSERT_TRUE(run.server->wait_for_output("Config Updated: Scale=0.0", 2s)) << run.server->output();
  }
  MjpegClient viewer;
  EXPECT_FALSE(viewer.next_part(2s).has_value());
  EXPECT_TRUE(viewer.ended(2s));
  EXPECT_TRUE(run.server->wait_for_output("Video feed ended: no picture can be made at scale 0.0\n", 2s))
      << run.server->output();
}

TEST(ProcessFaults, XServerKilledUnderTheServerAndStartedAgain) {
  if (!enter_private_x_sockets()) GTEST_SKIP() << "needs a private mount namespace (root) to own its X socket";
  auto xvfb = std::make_unique<Xvfb>(640, 480);
  const std::string display = xvfb->display();
  ChildProcess server({.args = {server_executable(), "--run-server"}, .env = {{"DISPLAY", display}}});
  ASSERT_TRUE(wait_for_port(8000, 10s)) << server.output();
  {
    // Input works before.
    RawWebSocket control;
    ASSERT_TRUE(control.open());
    control.send_text(R"({"type":"MousePos","data":{"x":0.5,"y":0.5}})");
    EXPECT_EQ(control.wait_close(300ms), std::nullopt);
  }
  // A viewer watches while the X server goes away.
  MjpegClient viewer;
  ASSERT_TRUE(viewer.next_part(5s).has_value());

  xvfb->kill_now();
  // The server lives on and answers its routes; input fails on its channel.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(server.running()) << server.output();
  EXPECT_EQ(http_request("GET", "/api/health").status, 200);
  EXPECT_EQ(http_request("GET", "/manifest.json").status, 200);
  for (int i = 0; i < 3; ++i) {
    RawWebSocket control;
    ASSERT_TRUE(control.open());
    control.send_text(R"({"type":"MouseMove","data":{"dx":5,"dy":5}})");
    EXPECT_EQ(control.wait_close(3s), 1011) << "attempt " << i;
  }
  {
    RawWebSocket control;
    ASSERT_TRUE(control.open());
    control.send_text(R"({"type":"KeyDown","data":{"key":"a"}})");
    EXPECT_EQ(control.wait_close(3s), 1011);
  }
  EXPECT_TRUE(server.running()) << server.output();

  // The X server comes back on the same display: input reaches it.
  xvfb = std::make_unique<Xvfb>(display, 640, 480);
  XDesktop desktop(display);
  std::this_thread::sleep_for(1100ms);  // reconnects are tried at most once a second
  std::pair<int, int> at;
  for (int attempt = 0; attempt < 5 && at != std::pair{160, 120}; ++attempt) {
    RawWebSocket control;
    ASSERT_TRUE(control.open());
    control.send_text(R"({"type":"MousePos","data":{"x":0.25,"y":0.25}})");
    for (int i = 0; i < 25 && at != std::pair{160, 120}; ++i) {
      std::this_thread::sleep_for(20ms);
      at = desktop.pointer();
    }
    if (at != std::pair{160, 120}) std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(at, (std::pair{160, 120})) << server.output();
  EXPECT_EQ(http_request("GET", "/api/health").status, 200);

  // The picture comes back: the viewer that stayed sees the new screen, and
  // so does one that opens the feed now.
  desktop.fill(0, 0, 640, 480, 250, 20, 20);
  desktop.sync();
  auto shows_red = [](MjpegClient& v) {
    for (int i = 0; i < 30; ++i) {
      const auto part = v.next_part(2s);
      if (!part) return false;
      const cv::Mat picture = cv::imdecode(cv::Mat(1, static_cast<int>(part->size()), CV_8UC1,
                                                   const_cast<char*>(part->data())), cv::IMREAD_COLOR);
      if (!picture.empty()) {
        const cv::Vec3b px = picture.at<cv::Vec3b>(picture.rows / 2, picture.cols / 2);
        if (px[2] > 200 && px[1] < 60 && px[0] < 60) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(shows_red(viewer)) << server.output();
  MjpegClient late;
  EXPECT_TRUE(shows_red(late)) << server.output();
  const std::string out = server.output();
  EXPECT_EQ(occurrences(out, "X display " + display + " was lost"), 1) << out;
  EXPECT_EQ(occurrences(out, "X display " + display + " is back"), 1) << out;
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(5s), 0) << out;
}

}  // namespace
}  // namespace vt::test
