#include "server/feed/strip_jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace vt::server {
namespace {

constexpr int BLOCK = 16;             // rows and columns of one 4:2:0 MCU
constexpr int MIN_STRIP_BLOCKS = 4;   // smaller strips cost more in wake-ups than they save
constexpr int MAX_INTERVAL = 65535;   // the restart interval field is 16 bits

struct TjCloser {
  void operator()(void* h) const {
    if (h != nullptr) tjDestroy(h);
  }
};
struct TjFree {
  void operator()(unsigned char* p) const { tjFree(p); }
};

unsigned be16(const unsigned char* p) { return (static_cast<unsigned>(p[0]) << 8) | p[1]; }

// Where the parts of a one-scan baseline file lie.
struct Layout {
  std::size_t sof = 0;         // the SOF0 marker
  std::size_t sos = 0;         // the SOS marker
  std::size_t data = 0;        // the first byte of entropy-coded data
  std::size_t data_end = 0;    // the EOI marker
};

// Walks the marker segments up to the scan. False for anything but what a
// plain baseline encode writes: progressive, arithmetic or lossless frames,
// restart intervals of its own, a second frame. (Settings of the JPEG
// library from the environment can ask for those; then the strips are not
// joined.)
bool read_layout(const unsigned char* p, std::size_t n, Layout& out) {
  if (n < 4 || p[0] != 0xFF || p[1] != 0xD8 || p[n - 2] != 0xFF || p[n - 1] != 0xD9) return false;
  std::size_t pos = 2;
  bool sof = false;
  while (pos + 4 <= n) {
    if (p[pos] != 0xFF) return false;
    const unsigned char marker = p[pos + 1];
    const std::size_t length = be16(p + pos + 2);
    if (length < 2 || pos + 2 + length > n) return false;
    if (marker == 0xDA) {
      if (!sof) return false;
      out.sos = pos;
      out.data = pos + 2 + length;
      out.data_end = n - 2;
      return out.data <= out.data_end;
    }
    if (marker == 0xC0) {
      if (sof || length < 8) return false;
      sof = true;
      out.sof = pos;
    } else if ((marker >= 0xC1 && marker <= 0xCF && marker != 0xC4) || marker == 0xDD) {
      return false;
    }
    pos += 2 + length;
  }
  return false;
}

// The header of a strip with its frame height left out, for comparing the
// tables of two strips.
bool same_tables(const unsigned char* a, const Layout& la, const unsigned char* b, const Layout& lb) {
  if (la.data != lb.data || la.sof != lb.sof || la.sos != lb.sos) return false;
  const std::size_t height_at = la.sof + 5;
  return std::memcmp(a, b, height_at) == 0 &&
         std::memcmp(a + height_at + 2, b + height_at + 2, la.data - height_at - 2) == 0;
}

}  // namespace

struct StripJpeg::Strip {
  std::unique_ptr<void, TjCloser> tj{tjInitCompress()};
  std::unique_ptr<unsigned char, TjFree> buffer;
  unsigned long capacity = 0;
  unsigned long length = 0;
  bool ok = false;

  // Encodes into this strip's own buffer, grown to the encoder's bound.
  bool compress(const std::uint8_t* bgrx, int width, int rows, std::size_t stride, int quality) {
    ok = false;
    if (!tj) return false;
    const unsigned long need = tjBufSize(width, rows, TJSAMP_420);
    if (need == static_cast<unsigned long>(-1)) return false;
    if (need > capacity) {
      buffer.reset();
      capacity = 0;
      buffer.reset(tjAlloc(static_cast<int>(need)));
      if (!buffer) return false;
      capacity = need;
    }
    unsigned char* out = buffer.get();
    length = capacity;
    ok = tjCompress2(tj.get(), bgrx, width, static_cast<int>(stride), rows, TJPF_BGRX, &out, &length, TJSAMP_420,
                     quality, TJFLAG_NOREALLOC) == 0;
    return ok;
  }
};

StripJpeg::StripJpeg(std::shared_ptr<WorkTeam> team) : team_(std::move(team)) {}

StripJpeg::~StripJpeg() = default;

StripJpeg::Strip& StripJpeg::strip(std::size_t i) {
  while (strips_.size() <= i) strips_.push_back(std::make_unique<Strip>());
  return *strips_[i];
}

StripJpeg::Cut StripJpeg::cut(int width, int height) const {
  if (width < 1 || height < 1) return {};
  const int team = team_ ? team_->size() : 1;
  const int across = (width + BLOCK - 1) / BLOCK;
  const int block_rows = (height + BLOCK - 1) / BLOCK;
  const int wanted = std::min(team, block_rows / MIN_STRIP_BLOCKS);
  if (wanted <= 1) return {};
  const int most = std::min((block_rows + wanted - 1) / wanted, MAX_INTERVAL / across);
  if (most < 1) return {};
  const int count = (block_rows + most - 1) / most;
  if (count <= 1) return {};
  // As even as whole blocks allow.
  return {count, (block_rows + count - 1) / count, across};
}

int StripJpeg::strips_for(int width, int height) const { return cut(width, height).count; }

bool StripJpeg::encode_whole(const std::uint8_t* bgrx, int width, int height, std::size_t stride, int quality,
                             std::vector<unsigned char>& out) {
  Strip& s = strip(0);
  if (!s.compress(bgrx, width, height, stride, quality)) return false;
  out.insert(out.end(), s.buffer.get(), s.buffer.get() + s.length);
  return true;
}

bool StripJpeg::encode(const std::uint8_t* bgrx, int width, int height, std::size_t stride, int quality,
                       std::vector<unsigned char>& out) {
  quality = std::clamp(quality, 0, 100);
  const Cut c = cut(width, height);
  const int count = c.count;
  if (count <= 1) return encode_whole(bgrx, width, height, stride, quality, out);

  const int strip_rows = c.blocks * BLOCK;
  for (int i = 0; i < count; ++i) strip(static_cast<std::size_t>(i));
  team_->for_each(count, [&](int i) {
    const int top = i * strip_rows;
    const int rows = std::min(strip_rows, height - top);
    strips_[static_cast<std::size_t>(i)]->compress(bgrx + static_cast<std::size_t>(top) * stride, width, rows, stride,
                                                   quality);
  });

  std::vector<Layout> layouts(static_cast<std::size_t>(count));
  bool joinable = true;
  for (int i = 0; i < count && joinable; ++i) {
    const Strip& s = *strips_[static_cast<std::size_t>(i)];
    joinable = s.ok && read_layout(s.buffer.get(), s.length, layouts[static_cast<std::size_t>(i)]) &&
               (i == 0 || same_tables(strips_[0]->buffer.get(), layouts[0], s.buffer.get(),
                                      layouts[static_cast<std::size_t>(i)]));
  }
  if (!joinable) return encode_whole(bgrx, width, height, stride, quality, out);

  const unsigned char* head = strips_[0]->buffer.get();
  const Layout& first = layouts[0];
  std::size_t total = first.data + 6 + 2;
  for (int i = 0; i < count; ++i) {
    const Layout& l = layouts[static_cast<std::size_t>(i)];
    total += l.data_end - l.data + 2;
  }
  const std::size_t start = out.size();
  out.reserve(start + total);
  // The frame header of the first strip, with the height of the whole picture.
  out.insert(out.end(), head, head + first.sos);
  out[start + first.sof + 5] = static_cast<unsigned char>(height >> 8);
  out[start + first.sof + 6] = static_cast<unsigned char>(height & 0xFF);
  const unsigned interval = static_cast<unsigned>(c.blocks) * static_cast<unsigned>(c.across);
  const unsigned char dri[6] = {0xFF, 0xDD, 0x00, 0x04, static_cast<unsigned char>(interval >> 8),
                                static_cast<unsigned char>(interval & 0xFF)};
  out.insert(out.end(), dri, dri + 6);
  out.insert(out.end(), head + first.sos, head + first.data);
  for (int i = 0; i < count; ++i) {
    const Strip& s = *strips_[static_cast<std::size_t>(i)];
    const Layout& l = layouts[static_cast<std::size_t>(i)];
    if (i > 0) {
      out.push_back(0xFF);
      out.push_back(static_cast<unsigned char>(0xD0 + ((i - 1) & 7)));
    }
    out.insert(out.end(), s.buffer.get() + l.data, s.buffer.get() + l.data_end);
  }
  out.push_back(0xFF);
  out.push_back(0xD9);
  return true;
}

}  // namespace vt::server
