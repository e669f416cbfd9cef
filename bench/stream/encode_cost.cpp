// What one frame costs to encode for the page's picture channel, H.264
// against JPEG at the same size, in the same run on the same frames: a
// 1920x1080 desktop with a moving 640x360 area of noise (a video playing)
// scaled by 0.8, as a page gets it. CPU time of the process per frame, on
// one thread each (OpenCV too), from the captured BGRX frame to the bytes
// that go out: both sides include their scaling and colour conversion
// (JPEG: resize, then the JPEG library's own conversion; H.264: scaled in
// BGRX and converted to I420 with libyuv, the encode and the fragment's
// boxes). The frames carry no tile signatures, so each H.264 picture is made
// whole, as when the whole screen changes.
// The process keeps small pages, as the server does. Prints the medians and
// their ratio; and of the H.264 stream, read back by libavcodec as a player
// would: the luma PSNR against the frame scaled in BGRX and converted to
// I420 (what the picture would be without the encode), and the frame sizes
// against one frame's share of the bitrate at 30 frames a second (a larger
// frame waits in the network). First, what one encoder alone holds (the
// growth of the process's anonymous memory over 200 frames) at 0.8 and 0.65
// of the screen, the sizes a page on a slow link gets, with the server's
// fixed mmap threshold.
//
//   build/bench/stream/bench_stream_encode [FRAMES] [KBPS]

#include "server/feed/feed_encoder.h"
#include "server/feed/h264_encoder.h"

#include <libyuv/convert.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <malloc.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using vt::platform::Frame;
using vt::platform::FramePtr;

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

FramePtr desktop_frame(std::uint64_t n) {
  constexpr int W = 1920, H = 1080;
  auto f = std::make_shared<Frame>();
  f->width = W;
  f->height = H;
  f->stride = W * 4;
  std::vector<std::uint8_t> pixels(f->stride * H);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      std::uint8_t* p = &pixels[y * f->stride + x * 4];
      // A plain desktop with a few bands, as windows and panels.
      const std::uint8_t shade = static_cast<std::uint8_t>(((x / 240) * 23 + (y / 135) * 41) & 0xff);
      p[0] = shade;
      p[1] = static_cast<std::uint8_t>(shade / 2 + 60);
      p[2] = 200;
    }
  }
  // The moving area: noise that changes every frame, shifted as it moves.
  std::uint32_t r = static_cast<std::uint32_t>(n) * 2654435761u + 1;
  const int ox = static_cast<int>(200 + (n * 7) % 400), oy = 300;
  for (int y = 0; y < 360; ++y) {
    for (int x = 0; x < 640; ++x) {
      r = r * 1664525u + 1013904223u;
      std::uint8_t* p = &pixels[(oy + y) * f->stride + (ox + x) * 4];
      const std::uint8_t v = static_cast<std::uint8_t>(((x + static_cast<int>(n) * 3) ^ y) + (r >> 29));
      p[0] = v;
      p[1] = static_cast<std::uint8_t>(v * 3);
      p[2] = static_cast<std::uint8_t>(255 - v);
    }
  }
  f->own_pixels(std::move(pixels));
  f->seq = n + 1;
  f->content = n + 1;
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// The luma of `frame` at w×h as the encoder would see it without losses.
std::vector<std::uint8_t> reference_luma(const Frame& frame, int w, int h) {
  const cv::Mat source(frame.height, frame.width, CV_8UC4, const_cast<std::uint8_t*>(frame.pixels), frame.stride);
  cv::Mat scaled;
  cv::resize(source, scaled, cv::Size(w, h), 0, 0, cv::INTER_AREA);
  std::vector<std::uint8_t> y(static_cast<std::size_t>(w) * h), u(y.size() / 4), v(y.size() / 4);
  libyuv::ARGBToI420(scaled.data, static_cast<int>(scaled.step), y.data(), w, u.data(), w / 2, v.data(), w / 2, w, h);
  return y;
}

// The process's anonymous resident memory, MiB.
double anonymous_mib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "RssAnon:") {
      double kib = 0;
      status >> kib;
      return kib / 1024;
    }
  }
  return 0;
}

// What a lone encoder at `scale` holds once it has encoded 200 frames.
double encoder_mib(const std::vector<FramePtr>& input, double scale, int kbps) {
  const double before = anonymous_mib();
  vt::server::H264Encoder h264(scale, kbps);
  auto taken = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    auto frame = std::make_shared<Frame>(*input[static_cast<std::size_t>(i) % input.size()]);
    frame->seq = static_cast<std::uint64_t>(i) + 1;
    frame->content = frame->seq;
    taken += std::chrono::milliseconds(16);
    h264.encode(frame, taken);
  }
  return anonymous_mib() - before;
}

// Where the payload of box `type` starts in `bytes` (searched from `from`), or 0.
std::size_t box_payload(const std::vector<unsigned char>& bytes, const char* type, std::size_t from = 0) {
  for (std::size_t i = from; i + 8 <= bytes.size(); ++i) {
    if (std::memcmp(&bytes[i + 4], type, 4) == 0) return i + 8;
  }
  return 0;
}

// Decodes the fragments of one init segment, frame by frame, as a player would.
class Player {
 public:
  explicit Player(const vt::server::InitSegment& init) {
    const std::size_t at = box_payload(init.bytes, "avcC");
    const std::size_t size = (static_cast<std::size_t>(init.bytes[at - 8]) << 24 | init.bytes[at - 7] << 16 |
                              init.bytes[at - 6] << 8 | init.bytes[at - 5]) - 8;
    const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
    decoder_ = avcodec_alloc_context3(h264);
    decoder_->extradata = static_cast<std::uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(decoder_->extradata, &init.bytes[at], size);
    decoder_->extradata_size = static_cast<int>(size);
    if (avcodec_open2(decoder_, h264, nullptr) != 0) std::abort();
    packet_ = av_packet_alloc();
    picture_ = av_frame_alloc();
  }
  ~Player() {
    av_frame_free(&picture_);
    av_packet_free(&packet_);
    avcodec_free_context(&decoder_);
  }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // The luma PSNR of the fragment's frame against `reference`; NaN when it decodes to nothing.
  double psnr(const vt::server::VideoFragment& fragment, const std::vector<std::uint8_t>& reference) {
    const std::size_t at = box_payload(fragment.bytes, "mdat", box_payload(fragment.bytes, "moof"));
    std::vector<std::uint8_t> data(fragment.bytes.begin() + static_cast<std::ptrdiff_t>(at), fragment.bytes.end());
    data.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    packet_->data = data.data();
    packet_->size = static_cast<int>(fragment.bytes.size() - at);
    if (avcodec_send_packet(decoder_, packet_) != 0) return NAN;
    if (avcodec_receive_frame(decoder_, picture_) != 0) return NAN;
    double error = 0;
    const int w = picture_->width, h = picture_->height;
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* row = picture_->data[0] + static_cast<std::ptrdiff_t>(picture_->linesize[0]) * y;
      for (int x = 0; x < w; ++x) {
        const double d = row[x] - reference[static_cast<std::size_t>(y) * w + x];
        error += d * d;
      }
    }
    av_frame_unref(picture_);
    const double mse = error / (static_cast<double>(w) * h);
    return mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
  }

 private:
  AVCodecContext* decoder_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* picture_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
  const int kbps = argc > 2 ? std::atoi(argv[2]) : 6000;
  cv::setNumThreads(1);
  prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  std::vector<FramePtr> input;
  for (int i = 0; i < 30; ++i) input.push_back(desktop_frame(static_cast<std::uint64_t>(i)));
  for (const double lone : {0.8, 0.65}) {
    std::printf("one H.264 encoder alone at %.2f of the screen holds %.1f MiB after 200 frames\n", lone,
                encoder_mib(input, lone, kbps));
  }

  std::atomic<double> scale{0.8};
  std::atomic<int> quality{60};
  vt::server::FeedEncoder jpeg(scale, quality);
  vt::server::H264Encoder h264(0.8, kbps);
  std::vector<double> jpeg_ms, h264_ms, psnr, share;
  std::size_t jpeg_bytes = 0, h264_bytes = 0;
  std::unique_ptr<Player> player;
  std::shared_ptr<const vt::server::InitSegment> init;
  const double frame_share = kbps * 1000.0 / 8 / 30;
  auto taken = std::chrono::steady_clock::now();
  // In turns, frame by frame, so that both see the same machine load.
  for (int i = 0; i < frames; ++i) {
    // Frames of their own numbers: neither encoder may take one for the last.
    auto frame = std::make_shared<Frame>(*input[static_cast<std::size_t>(i) % input.size()]);
    frame->seq = static_cast<std::uint64_t>(i) + 1;
    frame->content = frame->seq;
    taken += std::chrono::milliseconds(16);
    double start = cpu_seconds();
    const auto j = jpeg.encode(frame, taken);
    jpeg_ms.push_back((cpu_seconds() - start) * 1000);
    start = cpu_seconds();
    const auto h = h264.encode(frame, taken);
    h264_ms.push_back((cpu_seconds() - start) * 1000);
    if (j.part.bytes) jpeg_bytes += j.part.bytes->jpeg().size();
    if (h.part.fragment) {
      const auto& f = *h.part.fragment;
      h264_bytes += f.bytes.size();
      if (f.init != init) {
        init = f.init;
        player = std::make_unique<Player>(*init);
      }
      const double p = player->psnr(f, reference_luma(*frame, f.width, f.height));
      // The first frames start the rate control; they are not the steady picture.
      if (i >= 5) {
        psnr.push_back(p);
        share.push_back(static_cast<double>(f.bytes.size()) / frame_share);
      }
    }
  }
  // The first frames start the encoders; they are not the steady cost.
  jpeg_ms.erase(jpeg_ms.begin(), jpeg_ms.begin() + 5);
  h264_ms.erase(h264_ms.begin(), h264_ms.begin() + 5);
  const double j = median(jpeg_ms), h = median(h264_ms);
  std::printf("1920x1080 -> 1536x864, %d frames, one thread each\n", frames);
  std::printf("JPEG q60:        %.2f ms CPU per frame (median), %zu KB per frame\n", j, jpeg_bytes / frames / 1024);
  std::printf("H.264 %d kbit/s: %.2f ms CPU per frame (median), %zu KB per frame\n", kbps, h, h264_bytes / frames / 1024);
  std::printf("H.264 / JPEG:    %.2fx\n", j > 0 ? h / j : 0.0);
  double mean_psnr = 0;
  for (const double p : psnr) mean_psnr += p / static_cast<double>(psnr.size());
  std::printf("H.264 luma PSNR: %.2f dB median, %.2f dB mean, %.2f dB at the 5th percentile\n", median(psnr), mean_psnr,
              quantile(psnr, 0.05));
  std::printf("H.264 frame / one frame's share at 30/s: %.2f median, %.2f at the 95th percentile, %.2f the most\n",
              median(share), quantile(share, 0.95), quantile(share, 1.0));

  return 0;
}
