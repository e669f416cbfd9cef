#pragma once

#include "platform/input.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vt::server {

// A picture's size in pixels.
struct PictureSize {
  int width = 0;
  int height = 0;
  bool operator==(const PictureSize&) const = default;
};

// Pixels of a picture to draw on, owned by the caller: 8-bit channels in
// blue-green-red order, `channels` per pixel (3, or 4 with an unused fourth
// as in a Frame), rows `stride` bytes apart.
struct PictureView {
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
  int channels = 3;
  std::uint8_t* pixels = nullptr;
};

// The size a w×h frame is scaled to: each side times `scale` in double
// precision, truncated toward zero. Nothing when a side is not finite, below
// 1 pixel, or beyond what an image can hold.
std::optional<PictureSize> scaled_size(int width, int height, double scale);

// The largest picture the feed encodes: each side at most twice the
// monitor's and at most 8192 pixels.
inline constexpr double MAX_UPSCALE = 2.0;
inline constexpr int MAX_SIDE = 8192;

// The size the feed encodes a w×h frame at: scaled_size, and when that
// exceeds the bound, the largest size within it of the same proportions.
// The setting itself stays as the client sent it; only what one picture
// costs is bounded, so that a large factor cannot make the server allocate
// gigabytes per frame.
std::optional<PictureSize> encoded_size(int width, int height, double scale);

// The cursor marker is drawn only when the pointer lies on the frame.
bool marker_visible(platform::Point cursor, int width, int height);

// A white disc of radius 5 with a black outline, centred on `cursor`.
void draw_cursor_marker(PictureView frame, platform::Point cursor);

// The same marker as it looks after a w×h frame marked at `cursor` was
// scaled to `picture`'s size: drawn on the scaled picture, at the scaled
// position, with the radius scaled alike.
void draw_scaled_cursor_marker(PictureView picture, platform::Point cursor, int width, int height);

// The same marker on the planes of an I420 picture (`luma` one channel at
// the picture's size, `cb` and `cr` at half of it): white and black in the
// luma (video range), no colour in the chroma under it.
void draw_scaled_cursor_marker_i420(PictureView luma, PictureView cb, PictureView cr, platform::Point cursor,
                                    int width, int height);

// Pixels [x0, x1) × [y0, y1) of a picture.
struct PictureArea {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

// What draw_scaled_cursor_marker_i420 may change of a cols×rows picture, in
// luma pixels and within the picture (empty when the marker misses it).
PictureArea scaled_marker_area(int cols, int rows, platform::Point cursor, int width, int height);

}  // namespace vt::server
