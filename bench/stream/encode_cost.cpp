// What one frame costs to encode for the page's picture channel, H.264
// against JPEG at the same size, in the same run on the same frames: a
// 1920x1080 desktop with a moving 640x360 area of noise (a video playing)
// scaled by 0.8, as a page gets it. CPU time of the process per frame, on
// one thread each (OpenCV too), from the captured BGRX frame to the bytes
// that go out: both sides include their scaling and colour conversion
// (JPEG: resize, then the JPEG library's own conversion; H.264: conversion
// to I420, then each plane scaled, the encode and the fragment's boxes).
// The process keeps small pages, as the server does. Prints the medians and
// their ratio.
//
//   build/bench/stream/bench_stream_encode [FRAMES] [KBPS]

#include "server/feed/feed_encoder.h"
#include "server/feed/h264_encoder.h"

#include <opencv2/core/utility.hpp>

#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
  const int kbps = argc > 2 ? std::atoi(argv[2]) : 6000;
  cv::setNumThreads(1);
  prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
  std::vector<FramePtr> input;
  for (int i = 0; i < 30; ++i) input.push_back(desktop_frame(static_cast<std::uint64_t>(i)));

  std::atomic<double> scale{0.8};
  std::atomic<int> quality{60};
  vt::server::FeedEncoder jpeg(scale, quality);
  vt::server::H264Encoder h264(0.8, kbps);
  std::vector<double> jpeg_ms, h264_ms;
  std::size_t jpeg_bytes = 0, h264_bytes = 0;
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
    if (h.part.fragment) h264_bytes += h.part.fragment->bytes.size();
  }
  // The first frames start the encoders; they are not the steady cost.
  jpeg_ms.erase(jpeg_ms.begin(), jpeg_ms.begin() + 5);
  h264_ms.erase(h264_ms.begin(), h264_ms.begin() + 5);
  const double j = median(jpeg_ms), h = median(h264_ms);
  std::printf("1920x1080 -> 1536x864, %d frames, one thread each\n", frames);
  std::printf("JPEG q60:        %.2f ms CPU per frame (median), %zu KB per frame\n", j, jpeg_bytes / frames / 1024);
  std::printf("H.264 %d kbit/s: %.2f ms CPU per frame (median), %zu KB per frame\n", kbps, h, h264_bytes / frames / 1024);
  std::printf("H.264 / JPEG:    %.2fx\n", j > 0 ? h / j : 0.0);
  return 0;
}
