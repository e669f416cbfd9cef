#pragma once

#include "platform/frame.h"
#include "server/feed/feed_picture.h"
#include "server/feed/work_team.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vt::server {

// A frame's picture at one size (even sides) in I420, with the pointer's
// marker drawn in, kept from frame to frame for the H.264 streams at that
// size: a hub's streams at one size share one, made once a frame for all of
// them. The frame is scaled in BGRX (libyuv's bilinear filter, into a copy kept
// beside the planes) and then converted, and from one frame to the next only
// where its tiles' signatures differ from those of the frame the picture
// shows: a video in a corner costs the scaling and conversion of that corner
// alone. A frame without signatures, or of another size, is made whole.
// The captured frame can go once the picture is made; the picture keeps none
// of its pixels.
//
// Thread-safety: one thread at a time.
class I420Picture {
 public:
  I420Picture();
  ~I420Picture();
  I420Picture(const I420Picture&) = delete;
  I420Picture& operator=(const I420Picture&) = delete;

  // Makes the picture show `frame` (at least 2x2) at width×height (even,
  // at least 2), in bands split with `team` when one is given. Throws
  // std::bad_alloc when its buffers cannot be had; the picture is then empty.
  void update(const platform::Frame& frame, int width, int height, WorkTeam* team = nullptr);
  // Lets the buffers go.
  void release();
  bool held() const { return planes_ != nullptr; }

  int width() const { return width_; }
  int height() const { return height_; }
  // Y, U and V (0, 1, 2), rows stride(i) bytes apart.
  const std::uint8_t* plane(int i) const;
  int stride(int i) const { return i == 0 ? width_ : width_ / 2; }
  std::uint64_t seq() const { return seq_; }
  // The picture's pixels the last update made again (all of them when it
  // was made whole), in luma pixels.
  std::size_t remade() const { return remade_; }

 private:
  friend class H264Encoder;
  struct Planes;
  std::unique_ptr<Planes> planes_;
  int width_ = 0, height_ = 0;
  int source_width_ = 0, source_height_ = 0;
  std::shared_ptr<const std::vector<std::uint64_t>> tiles_;  // of the frame shown
  int tile_size_ = 0;
  std::uint64_t seq_ = 0, content_ = 0;
  bool marker_ = false;
  int pointer_x_ = 0, pointer_y_ = 0;
  PictureArea marked_;  // where the marker was drawn
  std::size_t remade_ = 0;
};

}  // namespace vt::server
