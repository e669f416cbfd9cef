#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vt::platform {

// One captured picture of the primary monitor, immutable once published:
// every taker shares the same pixels, and the picture lives as long as its
// last holder. Whoever needs to draw on it draws on a copy of its own.
struct Frame {
  int width = 0, height = 0;
  std::size_t stride = 0;            // bytes per row (>= width * 4)
  std::vector<std::uint8_t> pixels;  // BGRX, 4 bytes per pixel, as the X server gives it (X byte undefined)
  std::uint64_t seq = 0;             // grows with every published frame
  std::uint64_t content = 0;         // grows only when the picture differs from the frame before
  bool pointer_known = false;        // pointer position read in the same capture tick
  int pointer_x = 0, pointer_y = 0;  // in frame pixels (may lie outside the frame)
};
using FramePtr = std::shared_ptr<const Frame>;

}  // namespace vt::platform
