#include "server/linear_resize.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vt::server {
namespace {

constexpr float ONE = 2048.0f;  // the weights' fixed point: 11 fractional bits

std::int16_t weight(float w) { return static_cast<std::int16_t>(std::lrint(w * ONE)); }

// One level of the output from two horizontally scaled rows (values
// ×2048 >> 4): the same shifts and rounding as OpenCV's vector code.
inline std::uint8_t blend(std::int16_t a, std::int16_t b, std::int16_t wa, std::int16_t wb) {
  const int v = (((a * wa) >> 16) + ((b * wb) >> 16) + 2) >> 2;
  return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

}  // namespace

std::vector<LinearResize::Tap> LinearResize::taps(int src, int dst) {
  std::vector<Tap> out(static_cast<std::size_t>(dst));
  // As OpenCV derives it, inverse of the inverse, so that the float
  // positions and thus the weights come out the same.
  const double scale = 1.0 / (static_cast<double>(dst) / src);
  for (int d = 0; d < dst; ++d) {
    float f = static_cast<float>((d + 0.5) * scale - 0.5);
    int s = static_cast<int>(std::floor(f));
    f -= static_cast<float>(s);
    if (s < 0) {
      s = 0;
      f = 0;
    }
    if (s >= src - 1) {
      s = src - 1;
      f = 0;
    }
    out[static_cast<std::size_t>(d)] = {s, weight(1.0f - f), weight(f)};
  }
  return out;
}

void LinearResize::plan(int src_width, int src_height, int dst_width, int dst_height) {
  if (src_width == src_width_ && src_height == src_height_ && dst_width == this->dst_width() &&
      dst_height == this->dst_height()) {
    return;
  }
  src_width_ = src_width;
  src_height_ = src_height;
  columns_ = taps(src_width, dst_width);
  lines_ = taps(src_height, dst_height);
}

// One source line scaled across: four values per output pixel, each the
// weighted sum of two source pixels (×2048) shifted right by 4.
void LinearResize::across(const std::uint8_t* line, std::int16_t* out) const {
  const int width = dst_width();
  int d = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  // Both source pixels of a tap in one 8-byte load, except at the right
  // edge, where the second weight is 0 and the load would leave the line.
  const auto pair = [&](const Tap& t) {
    const std::uint8_t* p = line + 4 * static_cast<std::size_t>(t.from);
    __m128i v;
    if (t.from + 1 < src_width_) {
      v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    } else {
      int one;
      std::copy_n(p, 4, reinterpret_cast<std::uint8_t*>(&one));
      v = _mm_cvtsi32_si128(one);
    }
    v = _mm_unpacklo_epi8(v, zero);                   // b0 g0 r0 x0 b1 g1 r1 x1
    v = _mm_unpacklo_epi16(v, _mm_srli_si128(v, 8));  // b0 b1 g0 g1 r0 r1 x0 x1
    const int w = static_cast<std::uint16_t>(t.near) | (static_cast<int>(static_cast<std::uint16_t>(t.far)) << 16);
    return _mm_srai_epi32(_mm_madd_epi16(v, _mm_set1_epi32(w)), 4);
  };
  for (; d + 1 < width; d += 2) {
    const __m128i two = _mm_packs_epi32(pair(columns_[static_cast<std::size_t>(d)]),
                                        pair(columns_[static_cast<std::size_t>(d) + 1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * static_cast<std::size_t>(d)), two);
  }
#endif
  for (; d < width; ++d) {
    const Tap& t = columns_[static_cast<std::size_t>(d)];
    const std::uint8_t* p = line + 4 * static_cast<std::size_t>(t.from);
    const std::uint8_t* q = t.from + 1 < src_width_ ? p + 4 : p;
    for (int c = 0; c < 4; ++c) {
      out[4 * static_cast<std::size_t>(d) + static_cast<std::size_t>(c)] =
          static_cast<std::int16_t>((p[c] * t.near + q[c] * t.far) >> 4);
    }
  }
}

void LinearResize::rows(const std::uint8_t* src, std::size_t src_stride, std::uint8_t* dst, std::size_t dst_stride,
                        int top, int count, std::int16_t* scratch) const {
  const std::size_t values = 4 * static_cast<std::size_t>(dst_width());
  // Two scaled source lines at a time; consecutive output rows mostly share
  // one, which is then kept rather than scaled again.
  std::int16_t* line[2] = {scratch, scratch + values};
  int holds[2] = {-1, -1};
  const auto scaled = [&](int source, int avoid) -> const std::int16_t* {
    for (int k = 0; k < 2; ++k) {
      if (holds[k] == source) return line[k];
    }
    const int k = holds[0] == avoid ? 1 : 0;
    across(src + static_cast<std::size_t>(source) * src_stride, line[k]);
    holds[k] = source;
    return line[k];
  };
  for (int y = top; y < top + count; ++y) {
    const Tap& t = lines_[static_cast<std::size_t>(y)];
    const int below = std::min(t.from + 1, src_height_ - 1);
    const std::int16_t* a = scaled(t.from, below);
    const std::int16_t* b = scaled(below, t.from);
    std::uint8_t* out = dst + static_cast<std::size_t>(y - top) * dst_stride;
    std::size_t x = 0;
#if defined(__SSE2__)
    const __m128i wa = _mm_set1_epi16(t.near);
    const __m128i wb = _mm_set1_epi16(t.far);
    const __m128i two = _mm_set1_epi16(2);
    const auto half = [&](std::size_t at) {
      const __m128i va = _mm_mulhi_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at)), wa);
      const __m128i vb = _mm_mulhi_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at)), wb);
      return _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(va, vb), two), 2);
    };
    for (; x + 16 <= values; x += 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(half(x), half(x + 8)));
    }
#endif
    for (; x < values; ++x) out[x] = blend(a[x], b[x], t.near, t.far);
  }
}

}  // namespace vt::server
