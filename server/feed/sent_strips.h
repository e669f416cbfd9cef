#pragma once

#include "server/feed/strip_jpeg.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vt::server {

// What one page holds of the pictures sent to it strip by strip: for each
// strip of its picture, the signature of the one it was sent last. A
// picture then needs only the strips that differ from those, however many
// pictures went by unsent in between (a paced page skips many): what the
// page holds is compared, not the picture before. Everything goes again
// for a picture of another size or cut, and after forget() (a new page, a
// new setting, a page that could not decode a strip).
//
// Not thread-safe: one viewer's, on the event loop.
class SentStrips {
 public:
  // The indexes of the strips of a `width`×`height` picture that the page
  // lacks, from the top.
  std::vector<std::size_t> missing(int width, int height, std::span<const JpegStrip> strips) const;

  // The strips `sent` (indexes into `strips`, as missing() gave them) of a
  // `width`×`height` picture are the page's now.
  void sent(int width, int height, std::span<const JpegStrip> strips, std::span<const std::size_t> sent);

  // The page holds nothing: everything goes again.
  void forget();

 private:
  struct Held {
    int top = 0, rows = 0;
    std::uint64_t signature = 0;
  };
  bool same_cut(int width, int height, std::span<const JpegStrip> strips) const;

  int width_ = 0, height_ = 0;
  std::vector<Held> held_;
};

}  // namespace vt::server
