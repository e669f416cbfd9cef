// The real server under many and hostile clients on loopback: each test
// bounded in count and time; what is asserted is what a user of the PC
// sees (the page, its health route, its pointer keep working).

#include "tests/load/load_fixture.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

namespace vt::test {
namespace {

// The desktop's usual soft limit; the hard limit stays what it is here.
constexpr rlim_t DESKTOP_SOFT_LIMIT = 1024;

rlim_t hard_limit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_max;
}

// Timings of /api/health requests made one after another on fresh
// connections until `stop`; every answer must be a 200.
struct HealthProbe {
  std::vector<double> ms;
  int failures = 0;
  void run(const std::atomic<bool>& stop) {
    while (!stop) {
      const auto start = std::chrono::steady_clock::now();
      try {
        if (http_request("GET", "/api/health", {}, 8000, 5s).status != 200) ++failures;
      } catch (const std::exception&) {
        ++failures;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      std::this_thread::sleep_for(50ms);
    }
  }
  double median() {
    std::sort(ms.begin(), ms.end());
    return ms.empty() ? 0 : ms[ms.size() / 2];
  }
  double worst() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

// The control channel still drives the pointer: MousePos to the middle.
void expect_pointer_driven(ServerRun& run, double fx, double fy, int x, int y) {
  RawWebSocket control;
  ASSERT_TRUE(control.open());
  control.send_text(R"({"type":"MousePos","data":{"x":)" + std::to_string(fx) + R"(,"y":)" + std::to_string(fy) + "}}");
  std::pair<int, int> at;
  for (int i = 0; i < 100; ++i) {
    at = run.desktop.pointer();
    if (at == std::pair{x, y}) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(at, (std::pair{x, y}));
}

TEST(HostileClients, SlowlorisConnectionsLeaveHealthAnswering) {
  ASSERT_TRUE(allow_descriptors(4096));
  ServerRun run(640, 480, server_with_descriptor_limit(DESKTOP_SOFT_LIMIT, hard_limit()));
  ASSERT_TRUE(run.ready) << run.server->output();

  std::atomic<bool> stop{false};
  HealthProbe probe;
  std::thread prober([&] { probe.run(stop); });

  // 500 connections that each send a request line and then one header
  // byte every 100 ms, never finishing; for about 5 s.
  constexpr int COUNT = 500;
  std::vector<Socket> slow;
  slow.reserve(COUNT);
  for (int i = 0; i < COUNT; ++i) {
    slow.emplace_back();
    slow.back().send_all("GET / HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n");
  }
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    for (auto& s : slow) s.send_all("X");
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  prober.join();

  // The server keeps at most 256 of them, and it is the oldest it let go.
  int still_open = 0;
  for (auto& s : slow) still_open += s.closed_by_peer(0ms) ? 0 : 1;
  EXPECT_LE(still_open, 256);
  EXPECT_GE(still_open, 200);
  EXPECT_TRUE(slow.front().closed_by_peer(0ms));
  EXPECT_FALSE(slow.back().closed_by_peer(0ms));

  EXPECT_EQ(probe.failures, 0);
  ASSERT_GT(probe.ms.size(), 20u);
  // A generous bound for a shared machine; the figures are printed.
  EXPECT_LT(probe.worst(), 1000.0);
  std::printf("health under %d slowloris connections: %zu requests, median %.2f ms, worst %.2f ms\n", COUNT,
              probe.ms.size(), probe.median(), probe.worst());
  EXPECT_EQ(occurrences(run.server->output(), "closing the oldest"), 1) << run.server->output();
}

TEST(HostileClients, ElevenHundredIdleWebSocketsAndAWorkingOne) {
  ASSERT_TRUE(allow_descriptors(4096));
  if (hard_limit() < 2048) GTEST_SKIP() << "the hard descriptor limit here is below 2048";
  // Soft limit 1024 as on a desktop: more connections than that are served
  // only because the server raises the limit for itself.
  ServerRun run(640, 480, server_with_descriptor_limit(DESKTOP_SOFT_LIMIT, hard_limit()));
  ASSERT_TRUE(run.ready) << run.server->output();

  constexpr int COUNT = 1100;
  std::vector<std::unique_ptr<RawWebSocket>> idle;
  for (int i = 0; i < COUNT; ++i) {
    idle.push_back(std::make_unique<RawWebSocket>());
    ASSERT_TRUE(idle.back()->open()) << "connection " << i;
  }
  EXPECT_EQ(http_request("GET", "/api/health").status, 200);
  expect_pointer_driven(run, 0.5, 0.25, 320, 120);
  int closed = 0;
  for (auto& ws : idle) closed += ws->socket().closed_by_peer(0ms) ? 1 : 0;
  EXPECT_EQ(closed, 0);
  std::printf("server holds %d descriptors with %d idle control connections\n",
              open_descriptors(run.server->pid()), COUNT);
}

TEST(HostileClients, OutOfDescriptorsTheServerWaitsInsteadOfSpinning) {
  ASSERT_TRUE(allow_descriptors(4096));
  // Soft and hard limit both small: raising cannot help, descriptors run out.
  constexpr rlim_t LIMIT = 128;
  ServerRun run(640, 480, server_with_descriptor_limit(LIMIT, LIMIT));
  ASSERT_TRUE(run.ready) << run.server->output();

  std::vector<std::unique_ptr<Socket>> clients;
  for (rlim_t i = 0; i < LIMIT + 40; ++i) {
    clients.push_back(std::make_unique<Socket>());
    clients.back()->send_all(
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  }
  std::this_thread::sleep_for(500ms);
  const double cpu_before = cpu_seconds(run.server->pid());
  std::this_thread::sleep_for(2s);
  const double cpu_used = cpu_seconds(run.server->pid()) - cpu_before;
  std::printf("CPU of the server out of descriptors: %.3f s in 2 s\n", cpu_used);
  EXPECT_LT(cpu_used, 0.5) << "the accept loop spins";

  // Once connections end, new ones are served again. Enough end for the
  // waiting ones too (about the server's own descriptors more than the 40
  // beyond the limit), so that accepting those does not run out a second time.
  clients.erase(clients.begin(), clients.begin() + 100);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(http_request("GET", "/api/health", {}, 8000, 5s).status, 200);
  std::printf("first health answer after 100 connections closed: %.0f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  const std::string out = run.server->output();
  EXPECT_EQ(occurrences(out, "Cannot accept connections: Too many open files"), 1) << out;
  EXPECT_EQ(occurrences(out, "Accepting connections again"), 1) << out;
  EXPECT_TRUE(run.server->running());
}

struct BadMessage {
  const char* what;
  int opcode;  // 0 for a close frame with `code`
  std::string payload;
  int code;
  int expected_close;
};

TEST(HostileClients, TenThousandBadMessagesEachEndOnlyTheirConnection) {
  ServerRun run(640, 480);
  ASSERT_TRUE(run.ready) << run.server->output();
  RawWebSocket steady;
  ASSERT_TRUE(steady.open());

  const std::vector<BadMessage> table = {
      {"not JSON", 0x1, "{\"type\":", 0, 1007},
      {"a JSON array", 0x1, "[1,2]", 0, 1007},
      {"a binary frame", 0x2, "\x01\x02", 0, 1003},
      {"over 64 KiB", 0x1, std::string(70 * 1024, ' '), 0, 1009},
      {"not UTF-8", 0x1, "\"\xff\xfe\"", 0, 1007},
      {"a malformed field", 0x1, R"({"type":"MouseMove","data":{"dx":"left"}})", 0, 1007},
      {"close code 5000", 0, "", 5000, 1002},
      {"close code 65535", 0, "", 65535, 1002},
      {"close code 4999 (private use, valid)", 0, "", 4999, 4999},
  };
  constexpr int COUNT = 10000;
  std::map<std::string, int> wrong;
  for (int i = 0; i < COUNT; ++i) {
    const BadMessage& m = table[static_cast<std::size_t>(i) % table.size()];
    RawWebSocket ws;
    if (!ws.open()) {
      ++wrong[std::string(m.what) + ": refused"];
      continue;
    }
    if (m.opcode == 0) {
      ws.send_close(m.code);
    } else {
      ws.send_frame(m.opcode, m.payload);
    }
    const auto code = ws.wait_close(5s);
    if (code != m.expected_close) ++wrong[std::string(m.what) + ": closed with " + (code ? std::to_string(*code) : "nothing")];
  }
  EXPECT_TRUE(wrong.empty()) << [&] {
    std::string text;
    for (const auto& [k, v] : wrong) text += k + " x" + std::to_string(v) + "\n";
    return text;
  }();
  // The connection opened first was never touched, and still drives the pointer.
  EXPECT_FALSE(steady.socket().closed_by_peer(0ms));
  steady.send_text(R"({"type":"MousePos","data":{"x":0.25,"y":0.5}})");
  std::pair<int, int> at;
  for (int i = 0; i < 100 && at != std::pair{160, 240}; ++i) {
    std::this_thread::sleep_for(20ms);
    at = run.desktop.pointer();
  }
  EXPECT_EQ(at, (std::pair{160, 240}));
  EXPECT_EQ(http_request("GET", "/api/health").status, 200);
}

TEST(HostileClients, ViewersThatComeAndGoLeaveNothingBehind) {
  ServerRun run(640, 480);
  ASSERT_TRUE(run.ready) << run.server->output();
  const pid_t pid = run.server->pid();
  auto cycle = [] {
    try {
      MjpegClient viewer;
      RawWebSocket control;
      return viewer.next_part(5s).has_value() && control.open();
    } catch (const std::exception&) {
      return false;
    }
  };
  // Warm-up: pools, the grabber's buffers, the allocator's arenas.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(cycle());
  std::this_thread::sleep_for(1s);
  const int fds_before = open_descriptors(pid);
  const long rss_before = resident_kib(pid);

  // Four viewers at a time, as phones come and go; 200 cycles in all.
  constexpr int CYCLES = 200;
  constexpr int AT_ONCE = 4;
  std::atomic<int> failed{0};
  std::vector<std::thread> viewers;
  for (int v = 0; v < AT_ONCE; ++v) {
    viewers.emplace_back([&] {
      for (int i = 0; i < CYCLES / AT_ONCE; ++i) failed += cycle() ? 0 : 1;
    });
  }
  for (auto& t : viewers) t.join();
  EXPECT_EQ(failed.load(), 0);

  // The last drops are noticed within a frame or two.
  int fds_after = 0;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    fds_after = open_descriptors(pid);
    if (fds_after <= fds_before) break;
  }
  // Measured as before: once the server is idle again.
  std::this_thread::sleep_for(1s);
  const long rss_after = resident_kib(pid);
  std::printf("%d viewer cycles: descriptors %d -> %d, RSS %ld -> %ld KiB\n", CYCLES, fds_before, fds_after,
              rss_before, rss_after);
  EXPECT_LE(fds_after, fds_before);
  EXPECT_LT(rss_after - rss_before, 16 * 1024) << "memory grows with viewers that left";
}

}  // namespace
}  // namespace vt::test
