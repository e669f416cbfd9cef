#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vt::server {

// Bilinear scaling of BGRX pictures, the way OpenCV's INTER_LINEAR scales
// 8-bit pictures: pixel centres map as (x + 0.5) * src / dst - 0.5, edges
// repeat, and the weights are fixed-point with 11 fractional bits. The
// pixels are OpenCV's, to within one level of rounding.
//
// Unlike cv::resize it makes any band of output rows on its own, with the
// same pixels as a whole-picture pass: the feed scales each JPEG strip just
// before encoding it, while those rows are still in the cache.
//
// plan() is not thread-safe; rows() may run on several threads at once.
class LinearResize {
 public:
  // Works out the source taps of every output column and row. Cheap when
  // the sizes are those of the last call. All sides at least 1.
  void plan(int src_width, int src_height, int dst_width, int dst_height);

  // The room rows() works in, in values.
  std::size_t scratch_size() const { return 8 * (static_cast<std::size_t>(dst_width()) + 1); }

  // Output rows [top, top + count) into `dst` (the first of them), rows
  // `dst_stride` bytes apart, from the whole source picture `src`, in
  // `scratch` (scratch_size() values, one per concurrent call). Allocates
  // nothing and throws nothing, so that it can run on a WorkTeam.
  void rows(const std::uint8_t* src, std::size_t src_stride, std::uint8_t* dst, std::size_t dst_stride, int top,
            int count, std::int16_t* scratch) const;

  int src_width() const { return src_width_; }
  int src_height() const { return src_height_; }
  int dst_width() const { return static_cast<int>(columns_.size()); }
  int dst_height() const { return static_cast<int>(lines_.size()); }

 private:
  // One output column or row: the first source pixel and the weights of it
  // and the next, which sum to 2048.
  struct Tap {
    int from = 0;
    std::int16_t near = 0;
    std::int16_t far = 0;
  };
  static std::vector<Tap> taps(int src, int dst);
  void across(const std::uint8_t* line, std::int16_t* out) const;

  int src_width_ = 0;
  int src_height_ = 0;
  std::vector<Tap> columns_;
  std::vector<Tap> lines_;
};

}  // namespace vt::server
