#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace vt::platform {

// One captured picture of the primary monitor, immutable once published:
// every taker shares the same pixels, and the picture lives as long as its
// last holder. Whoever needs to draw on it draws on a copy of its own.
//
// The pixels are not the frame's own: they live in the storage that the
// frame holds (a capture buffer of the grabber, say, that goes back to it for
// reuse once the last frame over it is gone). Frames made from one another
// may share the same pixels; they stay valid as long as any such frame.
struct Frame {
  int width = 0, height = 0;
  std::size_t stride = 0;                // bytes per row (>= width * 4)
  const std::uint8_t* pixels = nullptr;  // stride * height bytes of BGRX, 4 bytes per pixel, as the X server
                                         // gives it (X byte undefined)
  std::shared_ptr<const void> storage;   // keeps `pixels` alive
  std::uint64_t seq = 0;                 // grows with every published frame
  std::uint64_t content = 0;             // grows only when the picture differs from the frame before
  bool pointer_known = false;            // pointer position read in the same capture tick
  int pointer_x = 0, pointer_y = 0;      // in frame pixels (may lie outside the frame)
  // A signature of each tile_size square of the picture, row by row (those at
  // the right and bottom edges cut there), when the grabber has them: where
  // two frames of one size have the same signature they show the same pixels,
  // so a picture made from one frame need be made again only where its
  // signatures differ from the next one's. Null when unknown.
  std::shared_ptr<const std::vector<std::uint64_t>> tiles;
  int tile_size = 0;

  std::size_t bytes() const { return stride * static_cast<std::size_t>(height); }

  // Makes `buffer` the frame's pixels (at least stride * height bytes of it),
  // for frames that are not captured: pictures made by the program or a test.
  void own_pixels(std::vector<std::uint8_t> buffer) {
    auto held = std::make_shared<const std::vector<std::uint8_t>>(std::move(buffer));
    pixels = held->data();
    storage = std::move(held);
  }
};
using FramePtr = std::shared_ptr<const Frame>;

}  // namespace vt::platform
