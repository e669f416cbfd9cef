// The server with everything a LAN opens at once: control connections with
// screen text on, viewers of the feed, listeners of the sound; what that
// costs, and how it ends on SIGINT.

#include "tests/audio/audio_client.h"
#include "tests/audio/pulse_daemon.h"
#include "tests/load/load_fixture.h"
#include "tests/ocr/support/fake_translate_server.h"
#include "tests/ocr/support/screen_text.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace vt::test {
namespace {

// The next message other than the pointer's position, which every connection is also told.
std::optional<std::string> next_not_pointer(WsClient& client, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return std::nullopt;
    auto text = client.read(left);
    if (!text) return text;
    const auto message = nlohmann::json::parse(*text, nullptr, false);
    if (!message.is_object() || message.value("type", "") != "Pointer") return text;
  }
}

constexpr int kWidth = 1280, kHeight = 720;

ChildOptions ocr_server_options(const FakeTranslateServer& translator) {
  ChildOptions options;
  options.env["VELMORA_TRANSLATE_URL"] = translator.base_url();
  options.env["LANG"] = "en_US.UTF-8";
  options.unset_env = {"LC_ALL", "LC_MESSAGES", "LANGUAGE", "TESSDATA_PREFIX"};
  return options;
}

std::string update_ocr(double x, double y, double w, double h) {
  return nlohmann::json{{"type", "UpdateOCR"},
                        {"data", {{"enabled", true}, {"rect", {{"x", x}, {"y", y}, {"w", w}, {"h", h}}}}}}
      .dump();
}

std::string update_ocr(const TextBox& box) {
  return update_ocr(static_cast<double>(box.x) / kWidth, static_cast<double>(box.y) / kHeight,
                    static_cast<double>(box.width) / kWidth, static_cast<double>(box.height) / kHeight);
}

// Viewers of the feed, each reading it on a thread of its own until the
// object goes or the stream ends.
class Viewers {
 public:
  explicit Viewers(int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        try {
          MjpegClient viewer;
          while (!stop_) {
            if (viewer.next_part(2s)) {
              ++parts_;
            } else if (viewer.ended(0ms)) {
              return;
            }
          }
        } catch (const std::exception&) {
        }
      });
    }
  }
  Viewers(const Viewers&) = delete;
  Viewers& operator=(const Viewers&) = delete;
  ~Viewers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  int parts() const { return parts_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> parts_{0};
  std::vector<std::thread> threads_;
};

TEST(BusyServer, ManyControlConnectionsShareOneReadingOfTheScreenText) {
  constexpr int kConnections = 40;
  ASSERT_TRUE(allow_descriptors(1024));
  FakeTranslateServer translator;
  ServerRun run(kWidth, kHeight, ocr_server_options(translator));
  ASSERT_TRUE(run.ready) << run.server->output();
  run.desktop.warp_pointer(kWidth - 1, kHeight - 1);
  ScreenText screen(run.xvfb.display());
  const TextBox box{120, 100, 520, 40, {250, 250, 250}, {20, 20, 20}, "DejaVu Sans", 16, {"Open the settings window"}};
  screen.draw(box);

  Viewers viewers(8);
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < kConnections; ++i) clients.push_back(std::make_unique<WsClient>());
  clients.front()->send_text(update_ocr(box));

  // Every connection gets the text once, with its translation.
  const std::string expected = nlohmann::json{{"type", "OCRResult"},
                                              {"original", "Open the settings window"},
                                              {"translated", FakeTranslateServer::translation_of("Open the settings window")}}
                                   .dump();
  for (auto& client : clients) {
    const auto message = next_not_pointer(*client, 30s);
    ASSERT_TRUE(message) << run.server->output();
    EXPECT_EQ(nlohmann::json::parse(*message).dump(), expected);
  }
  // A few more cycles of every loop over the same screen.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(translator.texts(), std::vector<std::string>{"Open the settings window"});
  const long rss_kib = resident_kib(run.server->pid());
  EXPECT_GT(rss_kib, 0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's shadow memory is several times the server's own.
  std::cout << "server memory not bounded under a sanitizer: " << rss_kib / 1024 << " MiB" << std::endl;
#else
  EXPECT_LT(rss_kib, 200 * 1024) << "server memory with " << kConnections << " connections reading text";
#endif
  EXPECT_GT(viewers.parts(), 0);

  // The server's account of the work, given as it ends: the region was
  // recognised about once, not once per connection and cycle.
  run.server->signal(SIGINT);
  EXPECT_EQ(run.server->wait_exit(10s), 0) << run.server->output();
  // The last lines may still be on their way through the pipe.
  EXPECT_TRUE(run.server->wait_for_output(" translations\n", 5s));
  const std::string out = run.server->output();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\[OCR\] Shared work: (\d+) recognitions, (\d+) translations)")))
      << out;
  EXPECT_GE(std::stoi(m[1]), 1);
  EXPECT_LE(std::stoi(m[1]), 3) << out;
  EXPECT_EQ(std::stoi(m[2]), 1) << out;
  // And no text went twice to one connection.
  EXPECT_EQ(occurrences(out, "[OCR] Sent: "), kConnections);
}

TEST(BusyServer, SigintWithViewersListenersAndScreenTextEndsAtOnce) {
  if (std::system("command -v pulseaudio >/dev/null 2>&1 && command -v pactl >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "pulseaudio and pactl are not installed";
  }
  PulseDaemon daemon({{"vt_speakers", "Test Speakers", 2}});
  ASSERT_TRUE(daemon.ready()) << daemon.why();
  FakeTranslateServer translator;
  ChildOptions options = ocr_server_options(translator);
  for (const auto& [k, v] : daemon.client_env()) options.env[k] = v;
  ServerRun run(kWidth, kHeight, options);
  ASSERT_TRUE(run.ready) << run.server->output();
  run.desktop.warp_pointer(kWidth - 1, kHeight - 1);
  ScreenText screen(run.xvfb.display());
  TextBox box{120, 100, 520, 40, {250, 250, 250}, {20, 20, 20}, "DejaVu Sans", 16, {"Open the settings window"}};
  screen.draw(box);

  Viewers viewers(4);
  std::vector<std::unique_ptr<AudioClient>> listeners;
  for (int i = 0; i < 3; ++i) {
    listeners.push_back(std::make_unique<AudioClient>());
    ASSERT_TRUE(listeners.back()->next_block(5s)) << run.server->output();
  }
  std::vector<std::unique_ptr<WsClient>> controls;
  for (int i = 0; i < 3; ++i) controls.push_back(std::make_unique<WsClient>());
  // The whole screen: each recognition takes a while, so one is likely
  // under way when the signal comes.
  controls.front()->send_text(update_ocr(0, 0, 1, 1));
  ASSERT_TRUE(next_not_pointer(*controls.front(), 30s)) << run.server->output();
  box.lines = {"Save changes before closing"};
  screen.draw(box);
  std::this_thread::sleep_for(300ms);
  ASSERT_GT(viewers.parts(), 0);

  const auto signalled = std::chrono::steady_clock::now();
  run.server->signal(SIGINT);
  const auto code = run.server->wait_exit(10s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(code) << run.server->output();
  EXPECT_EQ(*code, 0) << run.server->output();
  // Within a second when the machine is not overloaded; a stop that waited
  // out a fallback of two seconds fails here.
  EXPECT_LT(took, 1800ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n"
                          << run.server->output();
}

}  // namespace
}  // namespace vt::test
