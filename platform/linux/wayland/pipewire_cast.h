#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vt::platform::wayland {

// What one buffer of the cast brought: new pixels (BGRX rows, `stride`
// bytes apart), or only the pointer (pixels null). The pixels may be the
// compositor's own buffer, lent until the last copy of `pixels` goes: it
// sends no picture into a buffer that we hold, so a receiver keeps them
// only while it needs them (the newest picture, say), and they never
// change meanwhile. They stay readable after the cast itself has gone.
struct CastBuffer {
  std::shared_ptr<const std::uint8_t> pixels;
  int width = 0, height = 0;
  std::size_t stride = 0;
  bool pointer_known = false;
  int pointer_x = 0, pointer_y = 0;  // in stream pixels
  bool pointer_visible = true;       // false while the cursor's image has no visible pixel
};

// A PipeWire consumer of one video node (a screen-cast stream) on a thread
// of its own. It asks for BGRx/BGRA in shared memory with the cursor as
// metadata, and hands pictures on in the buffers they came in where it can
// (a copy of a full-HD picture costs milliseconds between the compositor's
// picture and the feed's). `on_buffer` and `on_failure` run on the PipeWire thread;
// `on_failure` at most once, with a readable reason (PipeWire went away,
// the node was removed).
//
// Destroying it stops the thread; no callback runs after the destructor.
class PipeWireCast {
 public:
  using BufferSink = std::function<void(CastBuffer)>;
  using FailureSink = std::function<void(const std::string&)>;

  // Reads `node` through `remote_fd`, a connection to PipeWire that it
  // takes over (as a desktop portal hands one out), or through the session's
  // own PipeWire when it is -1. Throws std::runtime_error when PipeWire
  // cannot be reached; the descriptor is closed then too.
  PipeWireCast(std::uint32_t node, int remote_fd, BufferSink on_buffer, FailureSink on_failure);
  PipeWireCast(const PipeWireCast&) = delete;
  PipeWireCast& operator=(const PipeWireCast&) = delete;
  ~PipeWireCast();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vt::platform::wayland
