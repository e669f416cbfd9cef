#pragma once

#include "server/feed/work_team.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vt::server {

// One horizontal strip of a picture as a JPEG file of its own, `rows` high,
// to be drawn at row `top`. Immutable and shared: an unchanged strip is the
// very same object from picture to picture.
struct JpegStrip {
  int top = 0;
  int rows = 0;
  // Of the strip's pixels, its width and the quality it was made at: two
  // strips of one picture size with equal signatures show the same.
  std::uint64_t signature = 0;
  std::shared_ptr<const std::vector<unsigned char>> file;
};

// Joins strips that follow one another down a picture, made by one
// StripJpeg at one quality (every one but the last as high as the first),
// into one JPEG file of them all, appended to `out`; one strip is its own
// file. False, and `out` as it was, when they cannot be joined: strips
// made with settings of the JPEG library that forbid it (see StripJpeg).
bool join_strips(std::span<const JpegStrip> strips, std::vector<unsigned char>& out);

// The JPEG of a BGRX picture at 4:2:0, made in horizontal strips of a few
// 16-row blocks each, side by side on a WorkTeam, and joined into one
// baseline file: a restart marker stands between two strips, the point where
// the encoder of a single file would have reset its DC predictions anyway.
// The file decodes to the very same pixels as the one-piece encode of the
// picture; it only holds a few more bytes (the restart interval and one
// marker per strip). The strips are also given as files of their own, for
// pages that draw them one by one.
//
// A strip whose pixels are those it had in the last picture (same width,
// rows and quality) is not encoded again: its file from then is used, which
// is what an encode would give. On a screen where a corner changes, most of
// a picture costs a hash of its pixels.
//
// One encode at a time per object.
class StripJpeg {
 public:
  // Without a team the strips are encoded one after the other on the caller.
  explicit StripJpeg(std::shared_ptr<WorkTeam> team = nullptr);
  ~StripJpeg();
  StripJpeg(const StripJpeg&) = delete;
  StripJpeg& operator=(const StripJpeg&) = delete;

  // Appends the JPEG file of the picture (rows `stride` bytes apart) to
  // `out` at `quality` (0-100) and, when `strips` is given, sets it to the
  // picture's strips from the top. False, and `out` and `strips` as they
  // were, when the encoder refuses the picture. Throws std::bad_alloc when
  // out of memory.
  bool encode(const std::uint8_t* bgrx, int width, int height, std::size_t stride, int quality,
              std::vector<unsigned char>& out, std::vector<JpegStrip>* strips = nullptr);

  // How many strips encode() cuts a picture of `height` rows and `width`
  // columns into: each a whole number of 16-row blocks, STRIP_BLOCKS or a
  // little more (the last one may be shorter); a picture of fewer than
  // twice that is one strip.
  int strips_for(int width, int height) const;
  static constexpr int STRIP_BLOCKS = 4;

  // How many strips the last encode() made anew rather than taking from the
  // picture before (for tests and benchmarks).
  int strips_encoded() const { return encoded_; }

 private:
  struct Strip;
  // How a picture is cut: `count` strips of `blocks` block rows each (the
  // last one shorter), `across` blocks wide; the restart interval is
  // blocks × across.
  struct Cut {
    int count = 1;
    int blocks = 0;
    int across = 0;
  };
  Cut cut(int width, int height) const;
  Strip& strip(std::size_t i);

  std::shared_ptr<WorkTeam> team_;
  std::vector<std::unique_ptr<Strip>> strips_;
  int encoded_ = 0;
};

}  // namespace vt::server
