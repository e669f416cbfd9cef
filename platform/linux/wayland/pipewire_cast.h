#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vt::platform::wayland {

// What one buffer of the cast brought: new pixels (tightly packed BGRX
// rows, width * 4 bytes each), or only the pointer (pixels null). The
// pixels are the receiver's to keep.
struct CastBuffer {
  std::shared_ptr<const std::uint8_t> pixels;
  int width = 0, height = 0;
  bool pointer_known = false;
  int pointer_x = 0, pointer_y = 0;  // in stream pixels
  bool pointer_visible = true;       // false while the cursor's image has no visible pixel
};

// A PipeWire consumer of one video node (a screen-cast stream) on a thread
// of its own. It asks for BGRx/BGRA in shared memory with the cursor as
// metadata. `on_buffer` and `on_failure` run on the PipeWire thread;
// `on_failure` at most once, with a readable reason (PipeWire went away,
// the node was removed).
//
// Destroying it stops the thread; no callback runs after the destructor.
class PipeWireCast {
 public:
  using BufferSink = std::function<void(CastBuffer)>;
  using FailureSink = std::function<void(const std::string&)>;

  // Throws std::runtime_error when PipeWire cannot be reached.
  PipeWireCast(std::uint32_t node, BufferSink on_buffer, FailureSink on_failure);
  PipeWireCast(const PipeWireCast&) = delete;
  PipeWireCast& operator=(const PipeWireCast&) = delete;
  ~PipeWireCast();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vt::platform::wayland
