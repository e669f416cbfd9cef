#include "server/feed/strip_jpeg.h"

#include <turbojpeg.h>
#include <xxhash.h>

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

// The signature of a strip's pixels (its rows' bytes, the padding between
// rows left out), with what else decides its file.
std::uint64_t signature_of(const std::uint8_t* bgrx, int width, int rows, std::size_t stride, int quality) {
  XXH3_state_t* state = XXH3_createState();
  if (state == nullptr) throw std::bad_alloc();
  const std::uint64_t seed = (static_cast<std::uint64_t>(width) << 40) ^ (static_cast<std::uint64_t>(rows) << 16) ^
                             static_cast<std::uint64_t>(quality);
  XXH3_64bits_reset_withSeed(state, seed);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  if (stride == row_bytes) {
    XXH3_64bits_update(state, bgrx, row_bytes * static_cast<std::size_t>(rows));
  } else {
    for (int y = 0; y < rows; ++y) XXH3_64bits_update(state, bgrx + static_cast<std::size_t>(y) * stride, row_bytes);
  }
  const std::uint64_t hash = XXH3_64bits_digest(state);
  XXH3_freeState(state);
  return hash;
}

}  // namespace

struct StripJpeg::Strip {
  std::unique_ptr<void, TjCloser> tj{tjInitCompress()};
  std::unique_ptr<unsigned char, TjFree> buffer;
  unsigned long capacity = 0;
  // The file made last, and what it was made of.
  std::shared_ptr<const std::vector<unsigned char>> file;
  int width = 0, rows = 0, quality = -1;
  std::uint64_t signature = 0;
  bool ok = false;     // `file` is this picture's strip
  bool fresh = false;  // and was encoded for it
  bool failed_alloc = false;

  // Makes this strip's file for the picture's rows, unless the last one
  // shows the same pixels.
  void make(const std::uint8_t* bgrx, int w, int h, std::size_t stride, int q) {
    ok = fresh = failed_alloc = false;
    try {
      const std::uint64_t sig = signature_of(bgrx, w, h, stride, q);
      if (file && sig == signature && w == width && h == rows && q == quality) {
        ok = true;
        return;
      }
      file.reset();
      if (!compress(bgrx, w, h, stride, q)) return;
      width = w;
      rows = h;
      quality = q;
      signature = sig;
      ok = fresh = true;
    } catch (const std::bad_alloc&) {
      // Thrown on the caller once every strip is done.
      file.reset();
      failed_alloc = true;
    }
  }

  // Encodes into this strip's own buffer, grown to the encoder's bound, and
  // keeps a copy of the file's size.
  bool compress(const std::uint8_t* bgrx, int w, int h, std::size_t stride, int q) {
    if (!tj) return false;
    const unsigned long need = tjBufSize(w, h, TJSAMP_420);
    if (need == static_cast<unsigned long>(-1)) return false;
    if (need > capacity) {
      buffer.reset();
      capacity = 0;
      buffer.reset(tjAlloc(static_cast<int>(need)));
      if (!buffer) throw std::bad_alloc();
      capacity = need;
    }
    unsigned char* out = buffer.get();
    unsigned long length = capacity;
    if (tjCompress2(tj.get(), bgrx, w, static_cast<int>(stride), h, TJPF_BGRX, &out, &length, TJSAMP_420, q,
                    TJFLAG_NOREALLOC) != 0) {
      return false;
    }
    file = std::make_shared<const std::vector<unsigned char>>(out, out + length);
    return true;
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
  const int across = (width + BLOCK - 1) / BLOCK;
  const int block_rows = (height + BLOCK - 1) / BLOCK;
  const int wanted = block_rows / STRIP_BLOCKS;
  if (wanted <= 1) return {1, block_rows, across};
  const int blocks = std::min((block_rows + wanted - 1) / wanted, MAX_INTERVAL / across);
  if (blocks < 1) return {1, block_rows, across};
  const int count = (block_rows + blocks - 1) / blocks;
  if (count <= 1) return {1, block_rows, across};
  return {count, blocks, across};
}

int StripJpeg::strips_for(int width, int height) const { return cut(width, height).count; }

bool StripJpeg::encode(const std::uint8_t* bgrx, int width, int height, std::size_t stride, int quality,
                       std::vector<unsigned char>& out, std::vector<JpegStrip>* strips) {
  encoded_ = 0;
  if (width < 1 || height < 1) return false;
  quality = std::clamp(quality, 0, 100);
  const Cut c = cut(width, height);
  const int count = c.count;
  const int strip_rows = c.blocks * BLOCK;
  for (int i = 0; i < count; ++i) strip(static_cast<std::size_t>(i));
  // Strips beyond this picture's cut keep nothing for the next one.
  for (std::size_t i = static_cast<std::size_t>(count); i < strips_.size(); ++i) strips_[i]->file.reset();
  const auto make = [&](int i) {
    const int top = i * strip_rows;
    const int rows = std::min(strip_rows, height - top);
    strips_[static_cast<std::size_t>(i)]->make(bgrx + static_cast<std::size_t>(top) * stride, width, rows, stride,
                                               quality);
  };
  if (team_ && count > 1) {
    team_->for_each(count, [&make](int i) { make(i); });
  } else {
    for (int i = 0; i < count; ++i) make(i);
  }

  bool ok = true;
  for (int i = 0; i < count; ++i) {
    const Strip& s = *strips_[static_cast<std::size_t>(i)];
    if (s.failed_alloc) throw std::bad_alloc();
    ok = ok && s.ok;
    if (s.fresh) ++encoded_;
  }
  if (!ok) return false;

  std::vector<JpegStrip> made;
  made.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const Strip& s = *strips_[static_cast<std::size_t>(i)];
    made.push_back({i * strip_rows, s.rows, s.signature, s.file});
  }
  const std::size_t start = out.size();
  if (!join_strips(made, out)) {
    // Settings of the JPEG library that make strips unjoinable: the
    // library's own one-piece encode, which honours them.
    Strip whole;
    if (!whole.compress(bgrx, width, height, stride, quality)) return false;
    out.insert(out.end(), whole.file->begin(), whole.file->end());
  }
  if (strips) {
    try {
      *strips = std::move(made);
    } catch (...) {
      out.resize(start);
      throw;
    }
  }
  return true;
}

bool join_strips(std::span<const JpegStrip> strips, std::vector<unsigned char>& out) {
  if (strips.empty()) return false;
  for (const JpegStrip& s : strips) {
    if (!s.file) return false;
  }
  if (strips.size() == 1) {
    out.insert(out.end(), strips[0].file->begin(), strips[0].file->end());
    return true;
  }
  std::vector<Layout> layouts(strips.size());
  int height = 0;
  for (std::size_t i = 0; i < strips.size(); ++i) {
    const std::vector<unsigned char>& f = *strips[i].file;
    if (!read_layout(f.data(), f.size(), layouts[i])) return false;
    if (i > 0 && !same_tables(strips[0].file->data(), layouts[0], f.data(), layouts[i])) return false;
    // Every strip but the last is a whole number of blocks high, and they follow on.
    if (i + 1 < strips.size() && (strips[i].rows % BLOCK != 0 || strips[i].rows != strips[0].rows)) return false;
    if (i > 0 && strips[i].top != strips[i - 1].top + strips[i - 1].rows) return false;
    height += strips[i].rows;
  }
  const unsigned char* head = strips[0].file->data();
  const Layout& first = layouts[0];
  const int width = static_cast<int>(be16(head + first.sof + 7));
  const unsigned interval = static_cast<unsigned>(strips[0].rows / BLOCK) * static_cast<unsigned>((width + BLOCK - 1) / BLOCK);
  if (height > 0xFFFF || interval < 1 || interval > MAX_INTERVAL) return false;
  std::size_t total = first.data + 6 + 2;
  for (const Layout& l : layouts) total += l.data_end - l.data + 2;
  const std::size_t start = out.size();
  out.reserve(start + total);
  // The frame header of the first strip, with the height of them all.
  out.insert(out.end(), head, head + first.sos);
  out[start + first.sof + 5] = static_cast<unsigned char>(height >> 8);
  out[start + first.sof + 6] = static_cast<unsigned char>(height & 0xFF);
  const unsigned char dri[6] = {0xFF, 0xDD, 0x00, 0x04, static_cast<unsigned char>(interval >> 8),
                                static_cast<unsigned char>(interval & 0xFF)};
  out.insert(out.end(), dri, dri + 6);
  out.insert(out.end(), head + first.sos, head + first.data);
  for (std::size_t i = 0; i < strips.size(); ++i) {
    const unsigned char* f = strips[i].file->data();
    const Layout& l = layouts[i];
    if (i > 0) {
      out.push_back(0xFF);
      out.push_back(static_cast<unsigned char>(0xD0 + ((i - 1) & 7)));
    }
    out.insert(out.end(), f + l.data, f + l.data_end);
  }
  out.push_back(0xFF);
  out.push_back(0xD9);
  return true;
}

}  // namespace vt::server
