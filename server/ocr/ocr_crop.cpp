#include "server/ocr/ocr_crop.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace vt::server {
namespace {

void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

CropBox crop_box(const OcrRegion& region, int width, int height) {
  if (width <= 0 || height <= 0) throw std::invalid_argument("the frame is empty");
  for (const double v : {region.x, region.y, region.w, region.h}) {
    if (std::isnan(v)) throw std::invalid_argument("a region value is not a number");
  }
  // In double until clamped, so that values far outside 0..1 cannot overflow.
  const double W = width;
  const double H = height;
  double x = std::trunc(region.x * W);
  double y = std::trunc(region.y * H);
  double w = std::trunc(region.w * W);
  double h = std::trunc(region.h * H);
  x = std::max(0.0, std::min(x, W - 1));
  y = std::max(0.0, std::min(y, H - 1));
  w = std::max(10.0, std::min(w, W - x));
  h = std::max(10.0, std::min(h, H - y));
  CropBox box{static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h)};
  box.width = std::min(box.width, width - box.x);
  box.height = std::min(box.height, height - box.y);
  return box;
}

std::vector<std::uint8_t> encode_bmp(const PixelView& frame, const CropBox& box) {
  if (box.x < 0 || box.y < 0 || box.width <= 0 || box.height <= 0 || box.x + box.width > frame.width ||
      box.y + box.height > frame.height || frame.channels < 3) {
    throw std::invalid_argument("the crop does not lie inside the frame");
  }
  const std::size_t row = (static_cast<std::size_t>(box.width) * 3 + 3) & ~std::size_t{3};
  const std::size_t header = 14 + 40;
  const std::size_t size = header + row * static_cast<std::size_t>(box.height);
  std::vector<std::uint8_t> out(size, 0);
  out[0] = 'B';
  out[1] = 'M';
  put32(out, 2, static_cast<std::uint32_t>(size));
  put32(out, 10, static_cast<std::uint32_t>(header));
  put32(out, 14, 40);
  put32(out, 18, static_cast<std::uint32_t>(box.width));
  put32(out, 22, static_cast<std::uint32_t>(box.height));  // positive: rows stored bottom-up
  put16(out, 26, 1);
  put16(out, 28, 24);
  put32(out, 34, static_cast<std::uint32_t>(row * static_cast<std::size_t>(box.height)));
  put32(out, 38, 3780);  // 96 dpi in pixels per metre
  put32(out, 42, 3780);
  const auto channels = static_cast<std::size_t>(frame.channels);
  for (int r = 0; r < box.height; ++r) {
    const std::uint8_t* src = frame.data + static_cast<std::size_t>(box.y + r) * frame.stride +
                              static_cast<std::size_t>(box.x) * channels;
    std::uint8_t* dst = out.data() + header + row * static_cast<std::size_t>(box.height - 1 - r);
    if (channels == 3) {
      std::memcpy(dst, src, static_cast<std::size_t>(box.width) * 3);
    } else {
      for (int c = 0; c < box.width; ++c, src += channels, dst += 3) std::memcpy(dst, src, 3);
    }
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> ocr_screenshot_crop(platform::ScreenGrabber& grabber,
                                                             const OcrRegion& region, std::stop_token stop) {
  if (!grabber.start(60)) return std::nullopt;
  platform::FramePtr frame;
  {
    struct Stop {
      platform::ScreenGrabber& g;
      ~Stop() { g.stop(); }
    } give_back{grabber};
    // A grabber that was idle needs a moment for its first capture, and may
    // answer "nothing yet" at once rather than waiting for it; over a screen
    // that has not changed, it publishes at least once a second.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
    while (!frame && std::chrono::steady_clock::now() < deadline && !stop.stop_requested()) {
      frame = grabber.latest_frame(0);
      if (!frame) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The frame is shared and immutable; reading it after the stop is fine.
  if (!frame || frame->width <= 0 || frame->height <= 0 || frame->pixels == nullptr ||
      frame->stride < static_cast<std::size_t>(frame->width) * 4) {
    return std::nullopt;
  }
  const PixelView view{frame->width, frame->height, frame->stride, 4, frame->pixels};
  return encode_bmp(view, crop_box(region, view.width, view.height));
}

}  // namespace vt::server
