// The H.264 stream of one viewer: its init segment and fragments, read back
// by libavformat and decoded by libavcodec as a player would, from memory.

#include "server/feed/h264_encoder.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace vt::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A w×h frame, white on the left half and black on the right (or the other
// way round), with `content` as the grabber would number it.
platform::FramePtr frame(int w, int h, std::uint64_t seq, std::uint64_t content, bool white_left = true) {
  auto f = std::make_shared<platform::Frame>();
  f->width = w;
  f->height = h;
  f->stride = static_cast<std::size_t>(w) * 4 + 32;
  std::vector<std::uint8_t> pixels(f->stride * h, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool white = (x < w / 2) == white_left;
      std::memset(&pixels[y * f->stride + x * 4], white ? 255 : 0, 3);
    }
  }
  f->own_pixels(std::move(pixels));
  f->seq = seq;
  f->content = content;
  return f;
}

struct Decoded {
  int frames = 0;
  int width = 0, height = 0;
  std::vector<bool> keys;             // of each packet, as the demuxer read it
  std::vector<std::int64_t> times;    // decode times, in the track's time base
  int left_luma = -1, right_luma = -1;  // of the last frame, at the middle row
  std::vector<std::uint8_t> luma;       // of the last frame, width × height
  int luma_at(int x, int y) const { return luma.at(static_cast<std::size_t>(y) * width + x); }
};

// Reads `stream` (an init segment and fragments, as a page gets them) the way
// a player does and decodes every frame.
Decoded play(const std::vector<unsigned char>& stream) {
  struct Reader {
    const std::vector<unsigned char>* bytes;
    std::size_t at = 0;
  } reader{&stream};
  Decoded out;
  constexpr int BUFFER = 4096;
  auto* buffer = static_cast<unsigned char*>(av_malloc(BUFFER));
  AVIOContext* io = avio_alloc_context(
      buffer, BUFFER, 0, &reader,
      [](void* opaque, std::uint8_t* to, int size) -> int {
        auto& r = *static_cast<Reader*>(opaque);
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), r.bytes->size() - r.at);
        if (n == 0) return AVERROR_EOF;
        std::memcpy(to, r.bytes->data() + r.at, n);
        r.at += n;
        return static_cast<int>(n);
      },
      nullptr, nullptr);
  AVFormatContext* format = avformat_alloc_context();
  format->pb = io;
  EXPECT_EQ(avformat_open_input(&format, nullptr, av_find_input_format("mp4"), nullptr), 0);
  EXPECT_GE(avformat_find_stream_info(format, nullptr), 0);
  EXPECT_EQ(format->nb_streams, 1u);
  const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* decoder = avcodec_alloc_context3(h264);
  avcodec_parameters_to_context(decoder, format->streams[0]->codecpar);
  EXPECT_EQ(avcodec_open2(decoder, h264, nullptr), 0);
  AVPacket* packet = av_packet_alloc();
  AVFrame* picture = av_frame_alloc();
  const auto drain = [&] {
    while (avcodec_receive_frame(decoder, picture) == 0) {
      ++out.frames;
      out.width = picture->width;
      out.height = picture->height;
      const std::uint8_t* row = picture->data[0] + picture->linesize[0] * (picture->height / 2);
      out.left_luma = row[picture->width / 4];
      out.right_luma = row[picture->width * 3 / 4];
      out.luma.resize(static_cast<std::size_t>(picture->width) * picture->height);
      for (int y = 0; y < picture->height; ++y) {
        std::memcpy(&out.luma[static_cast<std::size_t>(y) * picture->width], picture->data[0] + picture->linesize[0] * y,
                    static_cast<std::size_t>(picture->width));
      }
      av_frame_unref(picture);
    }
  };
  while (av_read_frame(format, packet) >= 0) {
    out.keys.push_back((packet->flags & AV_PKT_FLAG_KEY) != 0);
    out.times.push_back(packet->dts);
    EXPECT_EQ(avcodec_send_packet(decoder, packet), 0);
    av_packet_unref(packet);
    drain();
  }
  avcodec_send_packet(decoder, nullptr);
  drain();
  av_frame_free(&picture);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
  avformat_close_input(&format);
  av_freep(&io->buffer);
  avio_context_free(&io);
  return out;
}

void append(std::vector<unsigned char>& to, const std::vector<unsigned char>& bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

struct StreamCase {
  const char* name;
  int width, height;
  double scale;
  int kbps;
  int frames;
  int out_width, out_height;  // even sides, as 4:2:0 takes them
};

class H264Stream : public testing::TestWithParam<StreamCase> {};

TEST_P(H264Stream, InitAndFragmentsDecodeToEveryFrameAtItsSize) {
  const StreamCase c = GetParam();
  H264Encoder encoder(c.scale, c.kbps);
  std::vector<unsigned char> stream;
  std::shared_ptr<const InitSegment> init;
  auto taken = Clock::now();
  std::vector<bool> keys;
  for (int i = 0; i < c.frames; ++i) {
    // Irregular capture times, as a paced viewer takes frames.
    taken += std::chrono::milliseconds(10 + (i * 7) % 40);
    const auto got = encoder.encode(frame(c.width, c.height, i + 1, i + 1, i % 2 == 0), taken);
    ASSERT_EQ(got.outcome, FeedEncoder::Outcome::part) << i;
    ASSERT_TRUE(got.part.fragment);
    const VideoFragment& f = *got.part.fragment;
    if (!init) {
      init = f.init;
      append(stream, init->bytes);
    }
    EXPECT_EQ(f.init, init) << "the size did not change, the init segment did";
    EXPECT_EQ(f.width, c.out_width);
    EXPECT_EQ(f.height, c.out_height);
    keys.push_back(f.key);
    append(stream, f.bytes);
  }
  EXPECT_TRUE(init->codec.starts_with("avc1.42C0")) << init->codec << ": not Constrained Baseline";
  EXPECT_EQ(keys.front(), true);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), true), 1) << "key frames beyond the first";

  const Decoded d = play(stream);
  EXPECT_EQ(d.frames, c.frames);
  EXPECT_EQ(d.width, c.out_width);
  EXPECT_EQ(d.height, c.out_height);
  EXPECT_EQ(d.keys, keys);
  // Decode times follow on without gaps; the last frame is the last shown
  // (black on the left for an even count).
  for (std::size_t i = 1; i < d.times.size(); ++i) EXPECT_GT(d.times[i], d.times[i - 1]);
  const bool white_left = (c.frames - 1) % 2 == 0;
  EXPECT_GT(white_left ? d.left_luma : d.right_luma, 200);
  EXPECT_LT(white_left ? d.right_luma : d.left_luma, 50);
}

INSTANTIATE_TEST_SUITE_P(
    Table, H264Stream,
    testing::Values(StreamCase{"scaledScreen", 1280, 720, 0.8, 4000, 12, 1024, 576},
                    StreamCase{"oddSidesMadeEven", 643, 481, 1.0, 1000, 5, 642, 480},
                    StreamCase{"lowBitrateSmall", 1920, 1080, 0.35, 700, 8, 672, 378}),
    [](const testing::TestParamInfo<StreamCase>& p) { return std::string(p.param.name); });

TEST(H264Encoder, AStillScreenIsNotEncodedAgainUnlessAKeyFrameIsAsked) {
  H264Encoder encoder(0.5, 1000);
  auto taken = Clock::now();
  const auto first = encoder.encode(frame(640, 480, 1, 1), taken);
  const auto again = encoder.encode(frame(640, 480, 2, 1), taken + 16ms);
  ASSERT_TRUE(first.part.fragment);
  EXPECT_EQ(again.part.fragment, first.part.fragment);
  EXPECT_EQ(again.part.seq, 2u);
  const auto changed = encoder.encode(frame(640, 480, 3, 2, false), taken + 32ms);
  EXPECT_NE(changed.part.fragment, first.part.fragment);
  EXPECT_FALSE(changed.part.fragment->key);
  encoder.request_key();
  const auto key = encoder.encode(frame(640, 480, 4, 2, false), taken + 48ms);
  EXPECT_NE(key.part.fragment, changed.part.fragment);
  EXPECT_TRUE(key.part.fragment->key);

  std::vector<unsigned char> stream = first.part.fragment->init->bytes;
  for (const auto* r : {&first, &changed, &key}) append(stream, r->part.fragment->bytes);
  const Decoded d = play(stream);
  EXPECT_EQ(d.frames, 3);
  EXPECT_EQ(d.keys, (std::vector<bool>{true, false, true}));
}

TEST(H264Encoder, ANewSizeIsANewInitSegmentAndAKeyFrameOnTheSameTimeline) {
  H264Encoder encoder(0.5, 2000);
  auto taken = Clock::now();
  const auto small = encoder.encode(frame(800, 600, 1, 1), taken);
  encoder.set(0.8, 2000);
  const auto large = encoder.encode(frame(800, 600, 2, 2, false), taken + 20ms);
  ASSERT_TRUE(small.part.fragment && large.part.fragment);
  EXPECT_NE(large.part.fragment->init, small.part.fragment->init);
  EXPECT_TRUE(large.part.fragment->key);
  EXPECT_EQ(large.part.fragment->width, 640);
  // The second stream alone plays, as it would after a player's new init.
  std::vector<unsigned char> stream = large.part.fragment->init->bytes;
  append(stream, large.part.fragment->bytes);
  const Decoded d = play(stream);
  EXPECT_EQ(d.frames, 1);
  EXPECT_EQ(d.width, 640);
  ASSERT_EQ(d.times.size(), 1u);
  EXPECT_GT(d.times[0], 0) << "the new stream's decode time started again";
}

TEST(H264Encoder, ANewBitrateKeepsTheStreamAndChangesItsSize) {
  H264Encoder encoder(1.0, 4000);
  auto taken = Clock::now();
  std::uint64_t seq = 0;
  const auto bytes_of = [&](int frames) {
    std::size_t total = 0;
    for (int i = 0; i < frames; ++i) {
      ++seq;
      // Noise of a quarter of the range, so that the rate control has
      // something to spend the bits on that a coarser quantiser leaves out.
      auto f = std::const_pointer_cast<platform::Frame>(frame(640, 480, seq, seq));
      auto* p = const_cast<std::uint8_t*>(f->pixels);
      std::uint32_t r = static_cast<std::uint32_t>(seq) * 2654435761u;
      for (std::size_t k = 0; k < f->bytes(); ++k) {
        p[k] = static_cast<std::uint8_t>(96 + ((r = r * 1664525u + 1013904223u) >> 26));
      }
      taken += 16ms;
      const auto got = encoder.encode(f, taken);
      EXPECT_FALSE(seq > 1 && got.part.fragment->key) << "a bitrate change made a key frame";
      total += got.part.fragment->bytes.size();
    }
    return total;
  };
  bytes_of(10);
  const std::size_t high = bytes_of(20);
  encoder.set(1.0, 500);
  bytes_of(10);
  const std::size_t low = bytes_of(20);
  EXPECT_LT(low * 3, high) << "high " << high << " bytes, low " << low;
}

TEST(H264Encoder, ThePointerShowsAsAWhiteDiscWithABlackRingWhereItIs) {
  H264Encoder encoder(0.5, 2000);
  auto taken = Clock::now();
  std::vector<unsigned char> stream;
  // The right half is black; the pointer on it, then moved on a still screen.
  for (const auto& [seq, x] : {std::pair{1, 440}, std::pair{2, 520}}) {
    auto f = std::const_pointer_cast<platform::Frame>(frame(640, 480, seq, 1));
    f->pointer_known = true;
    f->pointer_x = x;
    f->pointer_y = 240;
    taken += 20ms;
    const auto got = encoder.encode(f, taken);
    ASSERT_TRUE(got.part.fragment) << seq;
    if (stream.empty()) stream = got.part.fragment->init->bytes;
    append(stream, got.part.fragment->bytes);
  }
  const Decoded d = play(stream);
  ASSERT_EQ(d.frames, 2) << "a moved pointer on a still screen is a new frame";
  ASSERT_EQ(d.width, 320);
  // 520, 240 at half the size; the marker's radius is 2 there.
  EXPECT_GT(d.luma_at(260, 120), 190) << "no white disc at the pointer";
  EXPECT_LT(d.luma_at(260, 125), 60) << "the black beyond the ring";
  EXPECT_LT(d.luma_at(220, 120), 60) << "the marker stayed where the pointer was before";
}

TEST(H264Encoder, StreamsOfOneSharedPictureEachPlayAtTheirOwnSize) {
  // As on the hub: one picture per size and frame, made in bands on a team
  // of threads, encoded by every stream at that size.
  H264Encoder small(0.5, 1000), also_small(0.5, 500), large(0.8, 2000);
  I420Picture small_picture, large_picture;
  WorkTeam team(3);
  std::vector<unsigned char> streams[3];
  auto taken = Clock::now();
  constexpr int FRAMES = 6;
  for (int i = 0; i < FRAMES; ++i) {
    const auto f = frame(800, 600, i + 1, i + 1, i % 2 == 0);
    small_picture.update(*f, 400, 300, &team);
    large_picture.update(*f, 640, 480, &team);
    taken += 16ms;
    const std::pair<H264Encoder*, I420Picture*> pairs[] = {{&small, &small_picture}, {&also_small, &small_picture},
                                                           {&large, &large_picture}};
    for (int k = 0; k < 3; ++k) {
      const auto got = pairs[k].first->encode(*pairs[k].second, taken);
      ASSERT_TRUE(got.part.fragment) << i;
      EXPECT_EQ(got.part.seq, static_cast<std::uint64_t>(i + 1));
      if (streams[k].empty()) streams[k] = got.part.fragment->init->bytes;
      append(streams[k], got.part.fragment->bytes);
    }
  }
  for (int k = 0; k < 3; ++k) {
    const Decoded d = play(streams[k]);
    const int width = k < 2 ? 400 : 640;
    EXPECT_EQ(d.frames, FRAMES);
    EXPECT_EQ(d.width, width);
    // The last frame is black on the left, from top to bottom.
    for (const int y : {2, d.height / 3, d.height / 2, d.height - 3}) {
      EXPECT_LT(d.luma_at(d.width / 4, y), 50) << width << " at row " << y;
      EXPECT_GT(d.luma_at(d.width * 3 / 4, y), 200) << width << " at row " << y;
    }
  }
}

TEST(H264Encoder, CodecStringComesFromTheSps) {
  const unsigned char annex_b[] = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x2A, 0x8C, 0, 0, 1, 0x68, 0xCE};
  EXPECT_EQ(avc_codec_string(annex_b, sizeof annex_b), "avc1.42C02A");
  const unsigned char avcc[] = {1, 0x42, 0xC0, 0x1F, 0xFF};
  EXPECT_EQ(avc_codec_string(avcc, sizeof avcc), "avc1.42C01F");
  const unsigned char none[] = {0, 0, 1, 0x68, 0xCE};
  EXPECT_EQ(avc_codec_string(none, sizeof none), "");
}

}  // namespace
}  // namespace vt::server
