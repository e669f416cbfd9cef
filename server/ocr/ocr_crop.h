#pragma once

#include "platform/screen_grabber.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

namespace vt::server {

// Pixels of one captured picture, blue-green-red order, `channels` bytes
// per pixel (3, or 4 with an unused fourth byte as in a Frame), rows
// `stride` bytes apart.
struct PixelView {
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
  int channels = 3;
  const std::uint8_t* data = nullptr;
};

// The region of the OCR settings as four fractions of the frame.
struct OcrRegion {
  double x = 0, y = 0, w = 0, h = 0;
};

// The crop of a frame of width × height pixels, already ended at the
// frame's right and bottom edges (so it may be narrower than 10 pixels).
struct CropBox {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const CropBox&) const = default;
};

// Products truncated toward zero, corner clamped into the frame, size cut
// to what is left and then raised to at least 10, the result ended at the
// frame's edges. Throws std::invalid_argument for a NaN fraction or an
// empty frame.
CropBox crop_box(const OcrRegion& region, int width, int height);

// A 24-bit uncompressed BMP file of `box` (which must lie inside `frame`).
std::vector<std::uint8_t> encode_bmp(const PixelView& frame, const CropBox& box);

// The region of the current screen as a BMP file, or nothing when the
// grabber gives no frame (nor when a stop is requested on `stop`). Takes a
// fresh frame as a taker of its own (start, latest frame, stop), so it works
// without any viewer. Blocks: worker-pool threads only.
std::optional<std::vector<std::uint8_t>> ocr_screenshot_crop(platform::ScreenGrabber& grabber,
                                                             const OcrRegion& region, std::stop_token stop = {});

}  // namespace vt::server
