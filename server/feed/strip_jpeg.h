#pragma once

#include "server/feed/work_team.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vt::server {

// The JPEG of a BGRX picture at 4:2:0, made in horizontal strips side by
// side on a WorkTeam and joined into one baseline file: a restart marker
// stands between two strips, the point where the encoder of a single file
// would have reset its DC predictions anyway. The file decodes to the very
// same pixels as the one-piece encode of the picture; it only holds a few
// more bytes (the restart interval and one marker per strip).
//
// One encode at a time per object.
class StripJpeg {
 public:
  // Without a team (or with a one-thread team) the picture is one strip.
  explicit StripJpeg(std::shared_ptr<WorkTeam> team = nullptr);
  ~StripJpeg();
  StripJpeg(const StripJpeg&) = delete;
  StripJpeg& operator=(const StripJpeg&) = delete;

  // Appends the JPEG file of the picture (rows `stride` bytes apart) to
  // `out` at `quality` (0-100). False, and `out` as it was, when the
  // encoder refuses the picture. Throws std::bad_alloc when out of memory.
  bool encode(const std::uint8_t* bgrx, int width, int height, std::size_t stride, int quality,
              std::vector<unsigned char>& out);

  // How many strips encode() cuts a picture of `height` rows and `width`
  // columns into: each a whole number of 16-row blocks, at most one per
  // team thread, none smaller than a few block rows.
  int strips_for(int width, int height) const;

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
  bool encode_whole(const std::uint8_t* bgrx, int width, int height, std::size_t stride, int quality,
                    std::vector<unsigned char>& out);

  std::shared_ptr<WorkTeam> team_;
  std::vector<std::unique_ptr<Strip>> strips_;
};

}  // namespace vt::server
