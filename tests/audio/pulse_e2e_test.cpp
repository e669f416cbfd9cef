// The real executable on a private X screen, listening to a private
// PulseAudio daemon whose null sinks the test plays tones into.

#include "tests/audio/audio_client.h"
#include "tests/audio/pulse_daemon.h"
#include "tests/e2e/server_fixture.h"
#include "tests/support/proc_status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vt::test {
namespace {

namespace fs = std::filesystem;

// Frequencies on FFT bins of a 1024-frame block at 48000 Hz (46.875 Hz apart).
constexpr double TONE_HZ = 20 * 46.875;     // 937.5
constexpr double LATER_HZ = 40 * 46.875;    // 1875

bool has_pulseaudio() { return std::system("command -v pulseaudio >/dev/null 2>&1 && command -v pactl >/dev/null 2>&1") == 0; }

struct SoundRun {
  explicit SoundRun(const std::vector<NullSink>& sinks) : daemon(sinks) {
    if (!daemon.ready()) return;
    ChildOptions o;
    for (const auto& [k, v] : daemon.client_env()) o.env[k] = v;
    server = std::make_unique<ServerRun>(320, 240, o);
  }
  PulseDaemon daemon;
  std::unique_ptr<ServerRun> server;
};

// Reads until a block whose channel 0 peaks at `hz`; gives how many blocks
// came before it, or -1 when none did within `limit` blocks.
int blocks_until(AudioClient& client, int channels, double hz, int limit) {
  for (int i = 0; i < limit; ++i) {
    const auto block = client.next_block();
    if (!block) return -1;
    if (rms(*block, channels) > 0.1 && peak_frequency(*block, channels) == hz) return i;
  }
  return -1;
}

#define SKIP_WITHOUT_PULSEAUDIO() \
  if (!has_pulseaudio()) GTEST_SKIP() << "pulseaudio and pactl are not installed"

class ToneStream : public testing::TestWithParam<int> {};

TEST_P(ToneStream, BlocksOfTheSinksChannelsCarryTheTone) {
  SKIP_WITHOUT_PULSEAUDIO();
  const int channels = GetParam();
  SoundRun run({{"vt_speakers", "Test Speakers", channels}, {"vt_other", "Other Output", 2}});
  ASSERT_TRUE(run.daemon.ready()) << run.daemon.why();
  ASSERT_TRUE(run.server->ready) << run.server->server->output();
  // A player with a deep buffer, as a music player has: on a busy machine a
  // shallow one runs dry, and the sink plays gaps of silence.
  TonePlayer tone(run.daemon, "vt_speakers", channels, TONE_HZ, 200ms);
  ASSERT_TRUE(tone.playing());

  AudioClient client;
  ASSERT_TRUE(run.server->server->wait_for_output("Capturing Audio from: Test Speakers\n", 5s))
      << run.server->server->output();
  ASSERT_GE(blocks_until(client, channels, TONE_HZ, 100), 0) << "the tone never arrived";
  for (int i = 0; i < 20; ++i) {
    const auto block = client.next_block();
    ASSERT_TRUE(block);
    ASSERT_EQ(block->size(), 1024u * channels * 4);
    // Measured over the block's steady part: a gap the sink played (the
    // player ran dry all the same) would smear the tone's peak into the next bin.
    for (int c = 0; c < channels; ++c) {
      const std::string steady = without_gaps(*block, channels, c);
      ASSERT_GE(steady.size(), block->size() / 2) << "channel " << c << " is mostly silent";
      EXPECT_EQ(peak_frequency(steady, channels, c), TONE_HZ) << "channel " << c;
    }
  }

  // Silence is sent as well.
  tone.set_frequency(0);
  int silent = 0;
  for (int i = 0; i < 100 && silent < 10; ++i) {
    const auto block = client.next_block();
    ASSERT_TRUE(block);
    ASSERT_EQ(block->size(), 1024u * channels * 4);
    if (rms(*block, channels) < 1e-4) ++silent;
  }
  EXPECT_EQ(silent, 10);
}

INSTANTIATE_TEST_SUITE_P(Sinks, ToneStream, testing::Values(2, 6),
                         [](const auto& p) { return std::to_string(p.param) + "Channels"; });

bool wait_for_source_outputs(const PulseDaemon& daemon, int count) {
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (daemon.source_outputs() != count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  return daemon.source_outputs() == count;
}

TEST(PulseCapture, ClientsShareOneRecorderThatClosesWithTheLast) {
  SKIP_WITHOUT_PULSEAUDIO();
  SoundRun run({{"vt_speakers", "Test Speakers", 2}});
  ASSERT_TRUE(run.daemon.ready()) << run.daemon.why();
  ASSERT_TRUE(run.server->ready);
  TonePlayer tone(run.daemon, "vt_speakers", 2, TONE_HZ);

  auto first = std::make_unique<AudioClient>();
  AudioClient second;
  EXPECT_GE(blocks_until(*first, 2, TONE_HZ, 100), 0);
  EXPECT_GE(blocks_until(second, 2, TONE_HZ, 100), 0);
  EXPECT_EQ(run.daemon.source_outputs(), 1) << run.daemon.pactl("list short source-outputs");

  first->close();
  first.reset();
  EXPECT_TRUE(run.server->server->wait_for_output("Audio Client Disconnected\n", 5s));
  // The other client goes on hearing what plays now.
  tone.set_frequency(LATER_HZ);
  EXPECT_GE(blocks_until(second, 2, LATER_HZ, 100), 0);
  EXPECT_EQ(run.daemon.source_outputs(), 1);

  second.close();
  EXPECT_TRUE(wait_for_source_outputs(run.daemon, 0)) << run.daemon.pactl("list short source-outputs");
}

TEST(PulseCapture, AnIdleSinkStreamsSilenceWithoutPause) {
  SKIP_WITHOUT_PULSEAUDIO();
  SoundRun run({{"vt_speakers", "Test Speakers", 2}});
  ASSERT_TRUE(run.daemon.ready()) << run.daemon.why();
  ASSERT_TRUE(run.server->ready);
  // Nothing plays: the monitor still delivers, so the capture never counts as stalled.
  AudioClient client;
  ASSERT_TRUE(client.next_block());
  const auto start = std::chrono::steady_clock::now();
  int blocks = 0;
  while (std::chrono::steady_clock::now() - start < 4s) {
    const auto block = client.next_block();
    ASSERT_TRUE(block) << "the stream ended after " << blocks << " blocks: " << run.server->server->output();
    EXPECT_LT(rms(*block, 2), 1e-4);
    ++blocks;
  }
  EXPECT_GE(blocks, 94) << "fewer than half of the 187 blocks of 4 s";
  EXPECT_EQ(run.server->server->output().find("Audio Capture Error"), std::string::npos)
      << run.server->server->output();
}

TEST(PulseCapture, EightyListenersAllHearTheTone) {
  SKIP_WITHOUT_PULSEAUDIO();
  SoundRun run({{"vt_speakers", "Test Speakers", 2}});
  ASSERT_TRUE(run.daemon.ready()) << run.daemon.why();
  ASSERT_TRUE(run.server->ready);
  TonePlayer tone(run.daemon, "vt_speakers", 2, TONE_HZ);
  std::vector<std::unique_ptr<AudioClient>> clients;
  for (int i = 0; i < 80; ++i) clients.push_back(std::make_unique<AudioClient>());
  int heard = 0;
  for (auto& c : clients) heard += blocks_until(*c, 2, TONE_HZ, 100) >= 0;
  EXPECT_EQ(heard, 80) << run.server->server->output();
  EXPECT_EQ(run.server->server->output().find("Audio Capture Error"), std::string::npos)
      << run.server->server->output();
}

// What happens to the sound server under an open connection.
struct Upset {
  std::string name;
  bool (*upset)(PulseDaemon&);
};

void PrintTo(const Upset& u, std::ostream* os) { *os << u.name; }

class SoundServerUpset : public testing::TestWithParam<Upset> {};

TEST_P(SoundServerUpset, TheToneComesBackWithin5sWithoutReconnecting) {
  SKIP_WITHOUT_PULSEAUDIO();
  SoundRun run({{"vt_speakers", "Test Speakers", 2}});
  ASSERT_TRUE(run.daemon.ready()) << run.daemon.why();
  ASSERT_TRUE(run.server->ready);
  auto tone = std::make_unique<TonePlayer>(run.daemon, "vt_speakers", 2, TONE_HZ);
  AudioClient client;
  ASSERT_GE(blocks_until(client, 2, TONE_HZ, 100), 0);

  ASSERT_TRUE(GetParam().upset(run.daemon)) << run.daemon.why();
  const auto back = std::chrono::steady_clock::now();
  // A player of the restarted server; a stopped one just goes on.
  if (!tone->playing()) tone = std::make_unique<TonePlayer>(run.daemon, "vt_speakers", 2, LATER_HZ);
  ASSERT_TRUE(tone->playing());
  tone->set_frequency(LATER_HZ);
  bool heard = false;
  while (!heard && std::chrono::steady_clock::now() - back < 5s) {
    const auto block = client.next_block(500ms);
    if (client.closed()) break;
    heard = block && rms(*block, 2) > 0.1 && peak_frequency(*block, 2) == LATER_HZ;
  }
  EXPECT_TRUE(heard) << "no tone within 5 s: " << run.server->server->output();
  EXPECT_FALSE(client.closed());
  EXPECT_EQ(run.daemon.source_outputs(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SoundServerUpset,
    testing::Values(Upset{"KilledAndStartedAgain", [](PulseDaemon& d) { return d.restart(); }},
                    Upset{"StoppedThenContinued",
                          [](PulseDaemon& d) {
                            d.pause();
                            // Longer than the stall limit and than one attempt to reach it.
                            std::this_thread::sleep_for(7s);
                            d.resume();
                            return true;
                          }}),
    [](const auto& p) { return p.param.name; });

TEST(PulseCapture, StalledClientCostsFlatMemoryThenHearsThePresent) {
  SKIP_WITHOUT_PULSEAUDIO();
  constexpr int channels = 6;  // 1.1 MiB/s: a backlog would show plainly
  SoundRun run({{"vt_speakers", "Test Speakers", channels}});
  ASSERT_TRUE(run.daemon.ready()) << run.daemon.why();
  ASSERT_TRUE(run.server->ready);
  TonePlayer tone(run.daemon, "vt_speakers", channels, TONE_HZ);

  // The client's own socket buffer is capped (64 KiB, under 3 blocks): what
  // it finds waiting is then what the server kept back.
  AudioClient client(8000, {}, 64 * 1024);
  ASSERT_GE(blocks_until(client, channels, TONE_HZ, 100), 0);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(client.next_block());
  const long before = resident_kib(run.server->server->pid());
  std::this_thread::sleep_for(5s);
  const long after = resident_kib(run.server->server->pid());
  // Five seconds held back would be 5.6 MiB.
  EXPECT_LT(after - before, 1024) << "server RSS grew from " << before << " KiB to " << after << " KiB";

  tone.set_frequency(LATER_HZ);
  // What the network holds comes first, and the blocks captured while the
  // new tone was on its way to the sink; 0.5 s is about 23 blocks.
  const int stale = blocks_until(client, channels, LATER_HZ, 400);
  EXPECT_GE(stale, 0) << "the new tone never arrived";
  EXPECT_LT(stale, 23) << "a backlog of old sound came first";
}

TEST(PulseCapture, NoSoundServerLogsTheErrorAndServesTheRest) {
  SKIP_WITHOUT_PULSEAUDIO();
  char tmpl[] = "/tmp/vt-nosound-XXXXXX";
  const fs::path empty = mkdtemp(tmpl);
  ChildOptions o;
  o.env["XDG_RUNTIME_DIR"] = empty.string();
  o.env["HOME"] = empty.string();
  o.unset_env = {"PULSE_SERVER"};
  {
    ServerRun run(320, 240, o);
    ASSERT_TRUE(run.ready);
    AudioClient client;
    EXPECT_TRUE(run.server->wait_for_output("Audio Capture Error: cannot reach the sound server", 5s))
        << run.server->output();
    EXPECT_FALSE(client.heard_within(500ms));
    EXPECT_FALSE(client.closed());
    const auto health = http_request("GET", "/api/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_NE(health.body.find(R"("sound":false)"), std::string::npos) << health.body;
    WsClient control("/ws");
    EXPECT_TRUE(control.open());
    EXPECT_TRUE(run.server->running());
  }
  fs::remove_all(empty);
}

TEST(PulseCapture, UpgradeFromAnotherOriginIsRefused) {
  SKIP_WITHOUT_PULSEAUDIO();
  SoundRun run({{"vt_speakers", "Test Speakers", 2}});
  ASSERT_TRUE(run.daemon.ready()) << run.daemon.why();
  ASSERT_TRUE(run.server->ready);
  // The sound server answered at start: the page offers sound.
  EXPECT_NE(http_request("GET", "/api/health").body.find(R"("sound":true)"), std::string::npos);
  const Headers upgrade = {{"Upgrade", "websocket"},
                           {"Connection", "Upgrade"},
                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                           {"Sec-WebSocket-Version", "13"}};
  auto foreign = upgrade;
  foreign.push_back({"Origin", "http://evil.example"});
  EXPECT_EQ(http_request("GET", "/ws/audio", foreign).status, 403);
  EXPECT_EQ(run.daemon.source_outputs(), 0);
  // The page's own origin is let in.
  AudioClient client(8000, {{"Origin", "http://127.0.0.1:8000"}});
  EXPECT_TRUE(client.next_block()) << run.server->server->output();
}

}  // namespace
}  // namespace vt::test
