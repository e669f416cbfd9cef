// The OCR loop over a real WebSocket on loopback, with the real crop and a
// stand-in screen, recogniser and translator that record what they were
// asked. Pauses are shortened; the order of the steps is the server's.

#include "server/control_channel/control_channel.h"
#include "server/control_channel/outbox.h"
#include "server/ocr/ocr_loop.h"

#include "tests/support/ws_test_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <set>
#include <thread>
#include <utility>

namespace vt::test {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr server::OcrPauses kPauses{20ms, 60ms};

// An 800 × 600 screen of one grey `shade`; `frames` false makes it give none;
// each frame takes `delay` to give.
class StandInScreen final : public platform::ScreenGrabber {
 public:
  bool start(int) override {
    ++starts;
    return true;
  }
  void stop() override { ++stops; }
  platform::FramePtr latest_frame(std::uint64_t newer_than) override {
    if (!frames || newer_than > 0) return nullptr;
    std::this_thread::sleep_for(delay.load());
    ++taken;
    auto frame = std::make_shared<platform::Frame>();
    frame->width = 800;
    frame->height = 600;
    frame->stride = 800 * 4;
    frame->own_pixels(std::vector<std::uint8_t>(frame->stride * 600, static_cast<std::uint8_t>(shade.load())));
    frame->seq = frame->content = 1;
    return frame;
  }
  std::atomic<bool> frames{true};
  std::atomic<std::chrono::milliseconds> delay{0ms};
  std::atomic<int> shade{200};
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<int> taken{0};  // frames given: one per read of the region
};

// "Recognises" whatever text the test has put on the screen, taking
// `duration` for it.
class StandInEngine final : public platform::OcrEngine {
 public:
  std::string language_name() const override { return "English"; }
  std::string recognize(std::span<const std::uint8_t> bmp, std::stop_token) override {
    const int running = ++running_;
    int seen = most_at_once_.load();
    while (running > seen && !most_at_once_.compare_exchange_weak(seen, running)) {
    }
    std::this_thread::sleep_for(duration.load());
    --running_;
    std::lock_guard lock(mutex_);
    ++calls_;
    last_bmp_size_ = bmp.size();
    return text_;
  }
  std::atomic<std::chrono::milliseconds> duration{0ms};
  int most_at_once() const { return most_at_once_.load(); }
  void show(const std::string& text) {
    std::lock_guard lock(mutex_);
    text_ = text;
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t last_bmp_size() {
    std::lock_guard lock(mutex_);
    return last_bmp_size_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
  int calls_ = 0;
  std::size_t last_bmp_size_ = 0;
  std::atomic<int> running_{0};
  std::atomic<int> most_at_once_{0};
};

// Translates T to "tr(T)"; fails for the texts in `failing`; with `hold`
// set, each call waits until release().
class RecordingTranslator final : public platform::Translator {
 public:
  std::string translate(const std::string& text, std::stop_token) override {
    std::unique_lock lock(mutex_);
    asked_.push_back(text);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_; });
    if (failing_.count(text) > 0) throw std::runtime_error("service refused " + text);
    return "tr(" + text + ")";
  }
  void fail_for(const std::string& text) {
    std::lock_guard lock(mutex_);
    failing_.insert(text);
  }
  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  bool wait_asked(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return asked_.size() >= count; });
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> asked_;
  std::set<std::string> failing_;
  bool hold_ = false;
};

// Serves WebSocket connections whose only server-side work is the OCR
// loop, beside a reader that ends it when the connection ends, as the
// control channel does.
class LoopServer {
 public:
  LoopServer() {
    auto s = std::make_unique<StandInScreen>();
    auto e = std::make_unique<StandInEngine>();
    auto t = std::make_unique<RecordingTranslator>();
    screen = s.get();
    engine = e.get();
    translator = t.get();
    camera = std::move(s);
    services.OCR_ENGINE = std::move(e);
    services.TRANSLATOR = std::move(t);
  }
  ~LoopServer() {
    translator->release();
    pool_.join();
    ws_.stop();
  }

  std::uint16_t port() const { return ws_.port(); }

  // Runs `f` on the event-loop thread, where the OCR settings live.
  template <class F>
  auto on_loop(F f) {
    return ws_.on_loop(std::move(f));
  }
  // Puts `text` on the screen: its pixels change, and the engine reads it.
  void show(const std::string& text) {
    engine->show(text);
    screen->shade = (screen->shade.load() + 1) % 256;
  }
  void set_ocr(bool enabled) {
    on_loop([&] {
      settings.OCR_ENABLED = enabled;
      settings.OCR_RECT = server::OcrRect{{{0.25, "0.25"}, {0.5, "0.5"}, {0.5, "0.5"}, {0.25, "0.25"}}};
      return 0;
    });
  }
  std::string log() {
    return on_loop([this] { return log_.str(); });
  }
  bool wait_ended(int count, std::chrono::milliseconds timeout) const { return ws_.wait_ended(count, timeout); }

  server::OcrSettings settings;
  server::OcrServices services;
  std::unique_ptr<platform::ScreenGrabber> camera;
  StandInScreen* screen = nullptr;
  StandInEngine* engine = nullptr;
  RecordingTranslator* translator = nullptr;

 private:
  static asio::awaitable<void> read_until_end(server::WebSocket& ws) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      buffer.clear();
    }
  }
  asio::awaitable<void> session(server::WebSocket& ws) {
    using namespace asio::experimental::awaitable_operators;
    server::Outbox outbox(ws);
    auto send = [&outbox](std::string text) { return outbox.send(std::move(text)); };
    co_await (read_until_end(ws) || outbox.run() ||
              server::ocr_loop(settings, services, camera.get(), send, pool_, log_, kPauses));
  }

  asio::thread_pool pool_{2};
  std::ostringstream log_;
  WsTestServer ws_{[this](server::WebSocket& ws) { return session(ws); }};
};

// A /ws client that reads every message on a thread of its own, so that
// waiting for messages never spoils the connection.
class Listener {
 public:
  explicit Listener(std::uint16_t port) : ws_(io_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    ws_.handshake("127.0.0.1", "/ws");
    reader_ = std::thread([this] {
      for (;;) {
        boost::beast::flat_buffer buffer;
        boost::system::error_code ec;
        ws_.read(buffer, ec);
        if (ec) return;
        std::lock_guard lock(mutex_);
        messages_.push_back(nlohmann::ordered_json::parse(boost::beast::buffers_to_string(buffer.data())));
        came_.notify_all();
      }
    });
  }
  ~Listener() {
    boost::system::error_code ignored;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    reader_.join();
  }
  // The messages that came since the last call, after waiting `window`.
  std::vector<nlohmann::ordered_json> take(std::chrono::milliseconds window) {
    std::this_thread::sleep_for(window);
    std::lock_guard lock(mutex_);
    return std::exchange(messages_, {});
  }
  // The same once `count` of them came, or when `timeout` passed first.
  std::vector<nlohmann::ordered_json> take_when(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    came_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
    return std::exchange(messages_, {});
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  std::mutex mutex_;
  std::condition_variable came_;
  std::vector<nlohmann::ordered_json> messages_;
  std::thread reader_;
};

// The results that came: at least `expected` of them (waiting up to 5 s for
// those, however slow the build), then whatever else came within `window`.
std::vector<nlohmann::ordered_json> results(Listener& client, std::size_t expected, std::chrono::milliseconds window) {
  auto got = client.take_when(expected, 5s);
  for (auto& more : client.take(window)) got.push_back(std::move(more));
  return got;
}

// Waits until `done()` holds, at most `timeout`.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  return done();
}

// Waits until the region has been read `more` times beyond now: that many
// cycles have seen the current screen.
void wait_cycles(LoopServer& server, int more) {
  const int target = server.screen->taken.load() + more;
  for (int i = 0; i < 2000 && server.screen->taken.load() < target; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_GE(server.screen->taken.load(), target);
}

TEST(OcrLoop, SendsAChangedTextOnceWithItsTranslation) {
  LoopServer server;
  Listener client(server.port());
  server.show("Hello world");
  server.set_ocr(true);
  wait_cycles(server, 5);
  auto got = results(client, 1, 200ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].dump(), R"j({"type":"OCRResult","original":"Hello world","translated":"tr(Hello world)"})j");
  EXPECT_EQ(server.translator->asked(), std::vector<std::string>{"Hello world"});
  // The recogniser got the region's BMP: 400 × 150 pixels of 3 bytes.
  EXPECT_EQ(server.engine->last_bmp_size(), 54u + 1200u * 150u);
  // Each crop was a taker of its own: once the loop is idle and the crop
  // under way (if any) has ended, as many stops as starts.
  server.set_ocr(false);
  EXPECT_TRUE(eventually([&] { return server.screen->starts.load() == server.screen->stops.load(); }, 2s))
      << server.screen->starts.load() << " starts, " << server.screen->stops.load() << " stops";
  const std::string log = server.log();
  EXPECT_NE(log.find("OCR Loop Started\n"), std::string::npos);
  EXPECT_NE(log.find("[OCR] Sent: tr(Hello world)...\n"), std::string::npos);
}

TEST(OcrLoop, EmptyTextAndMissingFramesSendNothing) {
  LoopServer server;
  Listener client(server.port());
  server.show("");
  server.set_ocr(true);
  wait_cycles(server, 4);
  server.screen->frames = false;
  server.show("Visible only with a frame");
  const int calls = server.engine->calls();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.engine->calls(), calls) << "a cycle without a frame recognised something";
  EXPECT_TRUE(results(client, 0, 100ms).empty());
  EXPECT_TRUE(server.translator->asked().empty());
  EXPECT_EQ(server.log().find("[OCR] Error"), std::string::npos);
}

TEST(OcrLoop, SwitchingOffAndOnSendsNothingNew) {
  LoopServer server;
  Listener client(server.port());
  server.show("Same text");
  server.set_ocr(true);
  wait_cycles(server, 2);
  ASSERT_EQ(results(client, 1, 200ms).size(), 1u);
  server.set_ocr(false);
  std::this_thread::sleep_for(150ms);
  server.set_ocr(true);
  wait_cycles(server, 4);
  EXPECT_TRUE(results(client, 0, 200ms).empty());
  EXPECT_EQ(server.translator->asked().size(), 1u);
}

TEST(OcrLoop, FailedTranslationIsNotRetriedUntilAnotherTextCameBetween) {
  LoopServer server;
  Listener client(server.port());
  server.translator->fail_for("T");
  server.show("T");
  server.set_ocr(true);
  wait_cycles(server, 5);
  EXPECT_TRUE(results(client, 0, 100ms).empty());
  EXPECT_EQ(server.translator->asked(), std::vector<std::string>{"T"});
  EXPECT_NE(server.log().find("[OCR] Error: service refused T\n"), std::string::npos);

  server.show("U");
  ASSERT_EQ(results(client, 1, 0ms).size(), 1u);
  server.show("T");
  wait_cycles(server, 3);
  // T failed once more in the service, and was asked for once more: a new
  // text came in between.
  EXPECT_EQ(server.translator->asked(), (std::vector<std::string>{"T", "U", "T"}));
}

TEST(OcrLoop, EveryClientGetsEachTextFromOneRecognitionAndOneTranslation) {
  LoopServer server;
  server.engine->duration = 15ms;
  std::vector<std::unique_ptr<Listener>> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<Listener>(server.port()));
  server.set_ocr(true);
  std::vector<std::string> shown;
  for (int i = 0; i < 4; ++i) {
    shown.push_back("text " + std::to_string(i));
    server.show(shown.back());
    wait_cycles(server, 4);
  }
  for (auto& client : clients) {
    std::vector<std::string> received;
    for (const auto& m : results(*client, shown.size(), clients.front().get() == client.get() ? 200ms : 0ms)) {
      received.push_back(m["original"].get<std::string>());
    }
    EXPECT_EQ(received, shown);
  }
  // One recognition per change of the region (the first sight of the
  // screen included), never two at once; one translation per text.
  EXPECT_LE(server.engine->calls(), static_cast<int>(shown.size()) + 1);
  EXPECT_EQ(server.engine->most_at_once(), 1);
  EXPECT_EQ(server.translator->asked(), shown);
}

TEST(OcrLoop, ClosingDuringATranslationEndsTheLoopAtOnceAndSendsNothing) {
  LoopServer server;
  server.translator->hold();
  {
    Listener client(server.port());
    server.show("Slow text");
    server.set_ocr(true);
    ASSERT_TRUE(server.translator->wait_asked(1, 2s));
  }
  // The loop ends while the translation still hangs in the service.
  EXPECT_TRUE(server.wait_ended(1, 1s));
  server.translator->release();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.log().find("[OCR] Sent"), std::string::npos);
  EXPECT_EQ(server.log().find("[OCR] Error"), std::string::npos);
}

TEST(OcrLoop, NoEngineKeepsTheLoopIdle) {
  LoopServer server;
  server.on_loop([&] {
    server.services.OCR_ENGINE.reset();
    return 0;
  });
  server.engine = nullptr;
  Listener client(server.port());
  server.set_ocr(true);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.screen->starts.load(), 0);
  EXPECT_TRUE(results(client, 0, 100ms).empty());
}

// Reads that take longer than the pause (which also bounds how long a read
// is shared), as on a slow machine: each loop still gets the text.
TEST(OcrLoop, ReadsSlowerThanThePauseAreStillAnswered) {
  LoopServer server;
  server.screen->delay = 2 * kPauses.active;
  std::vector<std::unique_ptr<Listener>> clients;
  for (int i = 0; i < 2; ++i) clients.push_back(std::make_unique<Listener>(server.port()));
  server.show("Slow screen");
  server.set_ocr(true);
  for (auto& client : clients) {
    const auto got = results(*client, 1, 0ms);
    ASSERT_EQ(got.size(), 1u) << "reads so far: " << server.screen->taken.load();
    EXPECT_EQ(got[0]["original"], "Slow screen");
  }
}

}  // namespace
}  // namespace vt::test
