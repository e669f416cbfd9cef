// The /ws/audio channel in-process: a real WebSocket over loopback, the
// event loop on a thread of its own, a scripted sound system.

#include "server/audio/audio_channel.h"

#include "tests/audio/audio_client.h"
#include "tests/audio/fake_audio_source.h"
#include "tests/support/ws_test_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace vt::test {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using platform::AudioDevice;
using namespace std::chrono_literals;

class AudioServer {
 public:
  // `idle_timeout` as the server's WebSocket limit for a peer that sends nothing.
  explicit AudioServer(std::shared_ptr<FakeAudioSource> source, server::AudioCaptureTiming timing = {},
                       std::chrono::seconds idle_timeout = 300s)
      : source_(std::move(source)), timing_(timing), idle_timeout_(idle_timeout) {}

  std::uint16_t port() const { return ws_.port(); }

  std::string log() {
    return ws_.on_loop([this] { return log_.str(); });
  }
  bool wait_log(const std::string& text, std::chrono::milliseconds timeout = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (log().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  bool wait_ended(int count, std::chrono::milliseconds timeout = 3s) { return ws_.wait_ended(count, timeout); }

 private:
  std::shared_ptr<FakeAudioSource> source_;
  server::AudioCaptureTiming timing_;
  std::chrono::seconds idle_timeout_;
  std::ostringstream log_;
  WsTestServer ws_{[this](std::shared_ptr<WsTestServer::WebSocket> ws) {
                     return server::audio_websocket(source_, std::move(ws), log_, timing_);
                   },
                   [this](WsTestServer::WebSocket& ws) {
                     auto timeouts = websocket::stream_base::timeout::suggested(boost::beast::role_type::server);
                     timeouts.idle_timeout = idle_timeout_;
                     ws.set_option(timeouts);
                   }};
};

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = 3s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// ---- the choice of the loopback device

struct Choice {
  std::string name;
  AudioDevice speaker;
  std::vector<AudioDevice> devices;
  std::optional<std::string> chosen;  // capture address of the expected device
};

void PrintTo(const Choice& c, std::ostream* os) { *os << c.name; }

class LoopbackChoice : public testing::TestWithParam<Choice> {};

TEST_P(LoopbackChoice, IdentifierFirstThenName) {
  const auto& c = GetParam();
  const auto got = server::choose_loopback(c.speaker, c.devices);
  ASSERT_EQ(got.has_value(), c.chosen.has_value());
  if (got) {
    EXPECT_EQ(got->capture_address, *c.chosen);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Devices, LoopbackChoice,
    testing::Values(
        Choice{"ByIdentifier", {"spk", "Speakers", {}}, {{"mic", "Mic", "a"}, {"spk", "Speakers", "b"}}, "b"},
        Choice{"IdentifierBeatsAnEarlierName",
               {"spk", "Speakers", {}},
               {{"other", "Speakers", "a"}, {"spk", "Renamed", "b"}},
               "b"},
        Choice{"FirstOfTwoWithTheIdentifier", {"spk", "S", {}}, {{"spk", "x", "a"}, {"spk", "y", "b"}}, "a"},
        Choice{"FallbackByName", {"spk", "Speakers", {}}, {{"mic", "Mic", "a"}, {"hdmi", "Speakers", "b"}}, "b"},
        Choice{"NeitherMatches", {"spk", "Speakers", {}}, {{"mic", "Mic", "a"}}, std::nullopt},
        Choice{"NoDevicesAtAll", {"spk", "Speakers", {}}, {}, std::nullopt}),
    [](const auto& p) { return p.param.name; });

// ---- the stream

class BlockLayout : public testing::TestWithParam<int> {};

TEST_P(BlockLayout, OneBlockPerMessageInterleavedLittleEndian) {
  const int channels = GetParam();
  auto source = std::make_shared<FakeAudioSource>(FakeSound{.channels = channels});
  AudioServer server(source);
  AudioClient client(server.port());
  ASSERT_TRUE(server.wait_log("Audio Client Connected"));
  ASSERT_TRUE(server.wait_log("Capturing Audio from: Speakers")) << server.log();

  std::optional<float> previous;
  for (int i = 0; i < 10; ++i) {
    const auto block = client.next_block();
    ASSERT_TRUE(block) << "block " << i;
    ASSERT_EQ(block->size(), 1024u * channels * 4);
    for (int c = 0; c < channels; ++c) {
      EXPECT_FLOAT_EQ(sample(*block, channels, 0, c) - sample(*block, channels, 0, 0), c / 8.0f) << "channel " << c;
    }
    // Frames in time order inside the block and from block to block.
    const float first = sample(*block, channels, 0, 0);
    EXPECT_FLOAT_EQ(sample(*block, channels, 1023, 0), first + 1023);
    if (previous) {
      EXPECT_FLOAT_EQ(first, *previous + 1024) << "block " << i;
    }
    previous = first;
  }
  EXPECT_EQ(source->opened_addresses(), std::vector<std::string>{"spk.monitor"});
}

INSTANTIATE_TEST_SUITE_P(Channels, BlockLayout, testing::Values(1, 2, 6),
                         [](const auto& p) { return std::to_string(p.param) + "Channels"; });

TEST(AudioChannel, FirstBytesAreTheFirstSampleLeastSignificantFirst) {
  // Frame 3 of channel 0 is 3.0f = 0x40400000.
  AudioServer server(std::make_shared<FakeAudioSource>(FakeSound{}));
  AudioClient client(server.port());
  const auto block = client.next_block();
  ASSERT_TRUE(block);
  const auto* b = reinterpret_cast<const unsigned char*>(block->data());
  EXPECT_EQ(std::vector<unsigned>(b, b + 4), (std::vector<unsigned>{0, 0, 0, 0}));  // frame 0: 0.0f
  EXPECT_EQ(std::vector<unsigned>(b + 24, b + 28), (std::vector<unsigned>{0x00, 0x00, 0x40, 0x40}));
}

TEST(AudioChannel, SilentBlocksAreSentToo) {
  AudioServer server(std::make_shared<FakeAudioSource>(FakeSound{.silent = true}));
  AudioClient client(server.port());
  for (int i = 0; i < 5; ++i) {
    const auto block = client.next_block();
    ASSERT_TRUE(block);
    EXPECT_EQ(block->size(), 8192u);
    EXPECT_EQ(rms(*block, 2), 0.0);
  }
}

TEST(AudioChannel, FallbackByNameIsLoggedAndStreamed) {
  FakeSound sound;
  sound.devices = {{"mic", "Microphone", "mic"}, {"hdmi-monitor", "Speakers", "hdmi.monitor"}};
  auto source = std::make_shared<FakeAudioSource>(sound);
  AudioServer server(source);
  AudioClient client(server.port());
  EXPECT_TRUE(client.next_block());
  EXPECT_TRUE(server.wait_log("Capturing Audio from: Speakers\n")) << server.log();
  EXPECT_EQ(source->opened_addresses(), std::vector<std::string>{"hdmi.monitor"});
}

TEST(AudioChannel, ClientMessagesChangeNothing) {
  AudioServer server(std::make_shared<FakeAudioSource>(FakeSound{}));
  AudioClient client(server.port());
  auto before = client.next_block();
  ASSERT_TRUE(before);
  client.send_text("hello");
  client.send_text(R"({"type":"MouseMove","x":1})");
  client.send_binary(std::string(4096, '\x7f'));
  float last = sample(*before, 2, 0, 0);
  for (int i = 0; i < 5; ++i) {
    const auto block = client.next_block();
    ASSERT_TRUE(block) << "block " << i;
    EXPECT_FLOAT_EQ(sample(*block, 2, 0, 0), last + 1024);
    last = sample(*block, 2, 0, 0);
  }
  EXPECT_FALSE(client.closed());
}

TEST(AudioChannel, MessageOverTheLimitClosesWith1009AndStopsCapture) {
  auto source = std::make_shared<FakeAudioSource>(FakeSound{});
  AudioServer server(source);
  AudioClient client(server.port());
  ASSERT_TRUE(client.next_block());
  client.send_text(std::string(4097, 'a'));
  while (client.next_block()) {
  }
  EXPECT_TRUE(client.closed());
  EXPECT_EQ(client.close_code(), 1009);
  ASSERT_TRUE(server.wait_ended(1));
  EXPECT_TRUE(wait_for([&] { return source->recorders_closed == 1; }));
  // Ended by a failed read, not by the client: no disconnect line.
  EXPECT_EQ(server.log().find("Audio Client Disconnected"), std::string::npos) << server.log();
}

// ---- the end of a connection

struct Ending {
  std::string name;
  bool close_frame;  // a close handshake, else the TCP connection just drops
};

void PrintTo(const Ending& c, std::ostream* os) { *os << c.name; }

class ConnectionEnd : public testing::TestWithParam<Ending> {};

TEST_P(ConnectionEnd, StopsCaptureAndClosesTheRecorder) {
  auto source = std::make_shared<FakeAudioSource>(FakeSound{});
  AudioServer server(source);
  {
    AudioClient client(server.port());
    ASSERT_TRUE(client.next_block());
    if (GetParam().close_frame) client.close();
    else client.drop();
  }
  EXPECT_TRUE(server.wait_log("Audio Client Disconnected")) << server.log();
  EXPECT_TRUE(server.wait_ended(1));
  // The thread notices the signal after the block under way.
  ASSERT_TRUE(wait_for([&] { return source->recorders_closed == 1; }, 500ms));
  const long recorded = source->blocks_recorded;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(source->blocks_recorded, recorded) << "capture went on after the connection ended";
  EXPECT_EQ(source->recorders_opened, 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, ConnectionEnd, testing::Values(Ending{"CloseFrame", true}, Ending{"DroppedSocket", false}),
                         [](const auto& p) { return p.param.name; });

TEST(AudioChannel, ClientsShareOneRecorderAndEachGoesOnAlone) {
  auto source = std::make_shared<FakeAudioSource>(FakeSound{});
  AudioServer server(source);
  auto first = std::make_unique<AudioClient>(server.port());
  ASSERT_TRUE(first->next_block());
  std::this_thread::sleep_for(200ms);
  AudioClient second(server.port());
  // The later client joins the recording where it is: both get the same block.
  const auto b = second.next_block();
  ASSERT_TRUE(b);
  EXPECT_GT(sample(*b, 2, 0, 0), 0.0f);
  std::optional<std::string> a;
  for (int i = 0; i < 30 && (!a || sample(*a, 2, 0, 0) < sample(*b, 2, 0, 0)); ++i) a = first->next_block();
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(source->recorders_opened, 1);

  first->close();
  first.reset();
  ASSERT_TRUE(server.wait_log("Audio Client Disconnected"));
  float last = sample(*b, 2, 0, 0);
  for (int i = 0; i < 5; ++i) {
    const auto block = second.next_block();
    ASSERT_TRUE(block);
    EXPECT_FLOAT_EQ(sample(*block, 2, 0, 0), last + 1024);
    last = sample(*block, 2, 0, 0);
  }
  EXPECT_EQ(source->recorders_closed, 0);
  second.close();
  EXPECT_TRUE(wait_for([&] { return source->recorders_closed == 1; }, 500ms));
}

TEST(AudioChannel, EightyListenersAllHear) {
  auto source = std::make_shared<FakeAudioSource>(FakeSound{});
  AudioServer server(source);
  std::vector<std::unique_ptr<AudioClient>> clients;
  for (int i = 0; i < 80; ++i) clients.push_back(std::make_unique<AudioClient>(server.port()));
  int heard = 0;
  for (auto& c : clients) heard += c->next_block().has_value();
  EXPECT_EQ(heard, 80);
  EXPECT_EQ(source->recorders_opened, 1);
}

TEST(AudioChannel, AListenerThatSendsNothingOutlastsTheIdleLimit) {
  auto source = std::make_shared<FakeAudioSource>(FakeSound{});
  AudioServer server(source, {}, 1s);
  AudioClient client(server.port());
  // Reading answers the server's pings, as a browser does; nothing else is sent.
  const auto until = std::chrono::steady_clock::now() + 3500ms;
  int blocks = 0;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(client.next_block()) << "the stream ended after " << blocks << " blocks: " << server.log();
    ++blocks;
  }
  EXPECT_FALSE(client.closed());
}

// ---- a client that stops reading

TEST(AudioChannel, StalledClientHearsThePresentWhenItReadsAgain) {
  auto source = std::make_shared<FakeAudioSource>(FakeSound{});
  AudioServer server(source);
  AudioClient client(server.port(), {}, 16 * 1024);
  const auto first = client.next_block();
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(3s);  // about 140 blocks are captured meanwhile
  const long now_frame = (source->blocks_recorded - 1) * 1024;

  // What waited in the network and at the server comes first; then the present.
  int stale = 0;
  std::optional<std::string> block;
  float previous = sample(*first, 2, 0, 0);
  bool skipped = false;
  for (; stale < 200; ++stale) {
    block = client.next_block();
    ASSERT_TRUE(block);
    const float start = sample(*block, 2, 0, 0);
    if (start > previous + 1024) skipped = true;
    previous = start;
    if (start >= static_cast<float>(now_frame - 2 * 1024)) break;
  }
  EXPECT_TRUE(skipped) << "the backlog was sent in full";
  // The server keeps about 100 ms (5 blocks) plus what its socket holds;
  // 0.3 s is 14 blocks, a full backlog about 140.
  EXPECT_LT(stale, 14) << "blocks older than the present before it arrived";
}

// ---- failures of the sound system

// Pauses short enough for a test; the limits a user meets are the defaults.
server::AudioCaptureTiming quick_timing() {
  return {.stall_limit = 300ms, .first_block_limit = 900ms, .first_retry = 50ms, .longest_retry = 200ms, .give_up = 60s};
}

TEST(AudioChannel, NoLoopbackIsLoggedOnceAndLookedForAgain) {
  FakeSound sound;
  sound.devices = {{"mic", "Microphone", "mic"}};
  auto source = std::make_shared<FakeAudioSource>(sound);
  AudioServer server(source, quick_timing());
  AudioClient client(server.port());
  EXPECT_TRUE(server.wait_log("Error: Could not find loopback for Speakers\n")) << server.log();
  EXPECT_FALSE(client.heard_within(800ms));
  EXPECT_FALSE(client.closed());
  EXPECT_GE(source->attempts, 3);
  const auto log = server.log();
  EXPECT_EQ(log.find("Could not find"), log.rfind("Could not find")) << log;
  EXPECT_EQ(source->recorders_opened, 0);
  client.close();
  EXPECT_TRUE(server.wait_log("Audio Client Disconnected"));
}

struct Failure {
  std::string name;
  FailAt at;
  std::string description;
  int blocks;    // that arrive before the failure
  int attempts;  // that fail
  std::chrono::milliseconds pauses;  // between the attempts, together
};

void PrintTo(const Failure& c, std::ostream* os) { *os << c.name; }

class CaptureFailure : public testing::TestWithParam<Failure> {};

TEST_P(CaptureFailure, IsLoggedOnceRetriedWithGrowingPausesAndHeardAgain) {
  const auto& f = GetParam();
  FakeSound sound;
  sound.fail_at = f.at;
  sound.failing_attempts = f.attempts;
  auto source = std::make_shared<FakeAudioSource>(sound);
  AudioServer server(source, quick_timing());
  AudioClient client(server.port());
  const auto connected = std::chrono::steady_clock::now();
  // The blocks before the failure, then those of the capture that worked.
  std::vector<float> starts;
  while (starts.size() < static_cast<std::size_t>(f.blocks) + 3) {
    const auto block = client.next_block(3s);
    ASSERT_TRUE(block) << server.log();
    starts.push_back(sample(*block, 2, 0, 0));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - connected, f.pauses);
  EXPECT_EQ(source->attempts, f.attempts + 1);
  for (int i = 1; i < f.blocks; ++i) EXPECT_FLOAT_EQ(starts[i], starts[i - 1] + 1024);
  EXPECT_FLOAT_EQ(starts[f.blocks], 0.0f) << "the new recorder's first block";
  const auto log = server.log();
  const std::string line = "Audio Capture Error: " + f.description + "\n";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << "logged more than once: " << log;
  EXPECT_EQ(source->recorders_closed.load(), source->recorders_opened.load() - 1);
  EXPECT_FALSE(client.closed());
}

INSTANTIATE_TEST_SUITE_P(
    Stages, CaptureFailure,
    // Pauses of 50, 100, 200 and 200 ms between five attempts; a capture that
    // worked for a while is tried again after the first pause.
    testing::Values(Failure{"Speaker", FailAt::speaker, "no sound server here", 0, 4, 550ms},
                    Failure{"Listing", FailAt::listing, "device list refused", 0, 4, 550ms},
                    Failure{"Opening", FailAt::opening, "device busy", 0, 4, 550ms},
                    Failure{"Recording", FailAt::recording, "device unplugged", 3, 1, 50ms}),
    [](const auto& p) { return p.param.name; });

TEST(AudioChannel, StalledCaptureIsReopened) {
  FakeSound sound;
  sound.blocks_before_stall = 5;
  auto source = std::make_shared<FakeAudioSource>(sound);
  AudioServer server(source, quick_timing());
  AudioClient client(server.port());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.next_block());
  const auto stalled_at = std::chrono::steady_clock::now();
  const auto block = client.next_block(3s);
  ASSERT_TRUE(block) << server.log();
  EXPECT_FLOAT_EQ(sample(*block, 2, 0, 0), 0.0f) << "the reopened recorder's first block";
  EXPECT_LT(std::chrono::steady_clock::now() - stalled_at, 1s);
  EXPECT_TRUE(server.wait_log("Audio Capture Error: no sound from Speakers for 0.3 s\n")) << server.log();
  EXPECT_EQ(source->recorders_opened, 2);
}

// A sink that idled renders ahead, and a new capture's first block waits for
// the end of the current render: longer than a stall between blocks.
TEST(AudioChannel, ASlowFirstBlockIsWaitedForAndAStallAfterItIsNot) {
  FakeSound sound;
  sound.first_block_delay = 600ms;
  sound.blocks_before_stall = 3;
  auto source = std::make_shared<FakeAudioSource>(sound);
  AudioServer server(source, quick_timing());
  AudioClient client(server.port());
  auto block = client.next_block(3s);
  ASSERT_TRUE(block) << server.log();
  EXPECT_FLOAT_EQ(sample(*block, 2, 0, 0), 0.0f);
  EXPECT_EQ(source->recorders_opened, 1) << server.log();
  EXPECT_EQ(server.log().find("Audio Capture Error"), std::string::npos) << server.log();
  for (int i = 1; i < 3; ++i) ASSERT_TRUE(client.next_block());
  // The stall after the third block is found at the shorter limit.
  EXPECT_TRUE(server.wait_log("Audio Capture Error: no sound from Speakers for 0.3 s\n")) << server.log();
  block = client.next_block(3s);
  ASSERT_TRUE(block) << server.log();
  EXPECT_FLOAT_EQ(sample(*block, 2, 0, 0), 0.0f) << "the reopened recorder's first block";
  EXPECT_EQ(source->recorders_opened, 2);
}

TEST(AudioChannel, CaptureThatCannotRecoverClosesTheConnection) {
  FakeSound sound;
  sound.fail_at = FailAt::opening;
  auto source = std::make_shared<FakeAudioSource>(sound);
  auto timing = quick_timing();
  timing.give_up = 1s;
  AudioServer server(source, timing);
  AudioClient client(server.port());
  const auto start = std::chrono::steady_clock::now();
  while (client.next_block(3s)) {
  }
  EXPECT_TRUE(client.closed());
  EXPECT_EQ(client.close_code(), 1011);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  ASSERT_TRUE(server.wait_ended(1));
  // The server ended it: no disconnect line.
  EXPECT_EQ(server.log().find("Audio Client Disconnected"), std::string::npos) << server.log();
}

TEST(AudioChannel, TeardownStopsAWaitingCaptureAtOnce) {
  FakeSound sound;
  sound.blocks_before_stall = 1;
  auto source = std::make_shared<FakeAudioSource>(sound);
  auto timing = quick_timing();
  timing.stall_limit = 30s;
  auto server = std::make_unique<AudioServer>(source, timing);
  AudioClient client(server->port());
  ASSERT_TRUE(client.next_block());
  std::this_thread::sleep_for(100ms);  // the capture now waits for a block that does not come
  const auto start = std::chrono::steady_clock::now();
  server.reset();  // the loop stops and is torn down, as the server's own shutdown does
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(source->recorders_closed.load(), source->recorders_opened.load());
}

}  // namespace
}  // namespace vt::test
