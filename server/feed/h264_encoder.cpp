#include "server/feed/h264_encoder.h"

#include "server/feed/feed_picture.h"
#include "server/feed/frame_qp.h"

#include <cstdint>
extern "C" {
#include <x264.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

namespace vt::server {

namespace {

// Decode times count in these; the init segment's track says the same.
constexpr int TIMESCALE = 90000;
// The frame rate x264 sizes its level and rate control by; the decode
// times follow the capture times.
constexpr int NOMINAL_FPS = 60;
// The rate control's buffer holds one frame at the slowest rate the channel
// aims for: a frame larger than that waits in the network instead. It fills
// at the bitrate's share per frame at the nominal rate.
constexpr int BUFFER_FPS = 30;
// Frames aim at this much of the bitrate's share at the nominal rate on
// average: the sizes x264's own control gave with the same buffer (about 0.3
// of it a frame), so that a stream fills its link as much as before and a
// frame takes as long to arrive.
constexpr double AVERAGE_SHARE = 0.6;
// A key frame at least this often (frames), for a player that lost its
// place without asking for one, and so that a player may drop what it has
// shown: MSE removes a key frame only with all the frames after it up to the
// next one.
constexpr int KEY_EVERY = 300;
// A fragment's duration, guessed from the capture interval before it, stays
// within these (ticks): a still screen's long pause would otherwise become a
// frame shown that long.
constexpr std::int64_t SHORTEST_DURATION = TIMESCALE / 240;
constexpr std::int64_t LONGEST_DURATION = TIMESCALE / 10;

void put_u32(std::vector<unsigned char>& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<unsigned char>(v >> 24);
  out[at + 1] = static_cast<unsigned char>(v >> 16);
  out[at + 2] = static_cast<unsigned char>(v >> 8);
  out[at + 3] = static_cast<unsigned char>(v);
}
void push_u32(std::vector<unsigned char>& out, std::uint32_t v) {
  out.resize(out.size() + 4);
  put_u32(out, out.size() - 4, v);
}
void push_u64(std::vector<unsigned char>& out, std::uint64_t v) {
  push_u32(out, static_cast<std::uint32_t>(v >> 32));
  push_u32(out, static_cast<std::uint32_t>(v));
}
// Opens a box: its size is filled in by end_box.
std::size_t begin_box(std::vector<unsigned char>& out, const char (&type)[5]) {
  const std::size_t at = out.size();
  push_u32(out, 0);
  out.insert(out.end(), type, type + 4);
  return at;
}
void end_box(std::vector<unsigned char>& out, std::size_t at) {
  put_u32(out, at, static_cast<std::uint32_t>(out.size() - at));
}

// The NAL units of an Annex B packet, each as [begin, end).
template <typename F>
void each_nal(const unsigned char* data, std::size_t size, F&& f) {
  std::size_t i = 0;
  const auto start_code = [&](std::size_t at) {
    return at + 3 <= size && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1;
  };
  while (i < size && !start_code(i)) ++i;
  while (i < size) {
    const std::size_t begin = i + 3;
    std::size_t end = begin;
    while (end < size && !start_code(end)) ++end;
    std::size_t last = end;
    // The zero before a four-byte start code belongs to it.
    while (last > begin && end < size && data[last - 1] == 0) --last;
    if (last > begin) f(data + begin, last - begin);
    i = end;
  }
}

void push_u16(std::vector<unsigned char>& out, unsigned v) {
  out.push_back(static_cast<unsigned char>(v >> 8));
  out.push_back(static_cast<unsigned char>(v));
}
void push_zeros(std::vector<unsigned char>& out, std::size_t n) { out.insert(out.end(), n, 0); }
void push_text(std::vector<unsigned char>& out, const char* text, std::size_t n) { out.insert(out.end(), text, text + n); }
// A full box's version and flags.
void push_full(std::vector<unsigned char>& out, unsigned version, std::uint32_t flags) {
  push_u32(out, (version << 24) | flags);
}
// The identity transform of mvhd and tkhd.
void push_matrix(std::vector<unsigned char>& out) {
  for (const std::uint32_t v : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u}) push_u32(out, v);
}

struct EncoderError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ftyp and moov of one video track of `width`×`height` H.264 (`sps` and
// `pps` without start codes or lengths), its samples all in fragments that
// follow: the boxes and values a player's MSE takes for fragmented MP4.
std::shared_ptr<InitSegment> init_segment(int width, int height, const std::vector<unsigned char>& sps,
                                          const std::vector<unsigned char>& pps) {
  if (sps.size() < 4 || pps.empty()) throw EncoderError("x264 gave no SPS or PPS");
  auto init = std::make_shared<InitSegment>();
  std::vector<unsigned char>& out = init->bytes;
  const std::size_t ftyp = begin_box(out, "ftyp");
  push_text(out, "iso5", 4);
  push_u32(out, 0x200);
  push_text(out, "iso5iso6mp41", 12);
  end_box(out, ftyp);

  const std::size_t moov = begin_box(out, "moov");
  const std::size_t mvhd = begin_box(out, "mvhd");
  push_full(out, 0, 0);
  push_u32(out, 0);     // created
  push_u32(out, 0);     // modified
  push_u32(out, 1000);  // timescale
  push_u32(out, 0);     // duration: all in fragments
  push_u32(out, 0x10000);  // rate 1.0
  push_u16(out, 0x100);    // volume 1.0
  push_zeros(out, 10);
  push_matrix(out);
  push_zeros(out, 24);
  push_u32(out, 2);  // next track id
  end_box(out, mvhd);

  const std::size_t trak = begin_box(out, "trak");
  const std::size_t tkhd = begin_box(out, "tkhd");
  push_full(out, 0, 3);  // enabled, in the movie
  push_u32(out, 0);
  push_u32(out, 0);
  push_u32(out, 1);  // track id
  push_u32(out, 0);
  push_u32(out, 0);  // duration
  push_zeros(out, 8);
  push_u16(out, 0);  // layer
  push_u16(out, 0);  // alternate group
  push_u16(out, 0);  // volume: none for video
  push_u16(out, 0);
  push_matrix(out);
  push_u32(out, static_cast<std::uint32_t>(width) << 16);
  push_u32(out, static_cast<std::uint32_t>(height) << 16);
  end_box(out, tkhd);

  const std::size_t mdia = begin_box(out, "mdia");
  const std::size_t mdhd = begin_box(out, "mdhd");
  push_full(out, 0, 0);
  push_u32(out, 0);
  push_u32(out, 0);
  push_u32(out, TIMESCALE);
  push_u32(out, 0);
  push_u16(out, 0x55c4);  // language "und"
  push_u16(out, 0);
  end_box(out, mdhd);
  const std::size_t hdlr = begin_box(out, "hdlr");
  push_full(out, 0, 0);
  push_u32(out, 0);
  push_text(out, "vide", 4);
  push_zeros(out, 12);
  push_text(out, "VideoHandler", 13);  // with its terminating zero
  end_box(out, hdlr);

  const std::size_t minf = begin_box(out, "minf");
  const std::size_t vmhd = begin_box(out, "vmhd");
  push_full(out, 0, 1);
  push_zeros(out, 8);  // graphics mode, colour
  end_box(out, vmhd);
  const std::size_t dinf = begin_box(out, "dinf");
  const std::size_t dref = begin_box(out, "dref");
  push_full(out, 0, 0);
  push_u32(out, 1);
  const std::size_t url = begin_box(out, "url ");
  push_full(out, 0, 1);  // the data is in this file
  end_box(out, url);
  end_box(out, dref);
  end_box(out, dinf);

  const std::size_t stbl = begin_box(out, "stbl");
  const std::size_t stsd = begin_box(out, "stsd");
  push_full(out, 0, 0);
  push_u32(out, 1);
  const std::size_t avc1 = begin_box(out, "avc1");
  push_zeros(out, 6);
  push_u16(out, 1);  // data reference index
  push_zeros(out, 16);
  push_u16(out, static_cast<unsigned>(width));
  push_u16(out, static_cast<unsigned>(height));
  push_u32(out, 0x480000);  // 72 dpi
  push_u32(out, 0x480000);
  push_u32(out, 0);
  push_u16(out, 1);  // frames per sample
  push_zeros(out, 32);  // compressor name
  push_u16(out, 0x18);  // depth
  push_u16(out, 0xffff);
  const std::size_t avcc = begin_box(out, "avcC");
  out.push_back(1);
  out.insert(out.end(), sps.begin() + 1, sps.begin() + 4);  // profile, constraints, level
  out.push_back(0xff);  // lengths of 4 bytes
  out.push_back(0xe1);  // one SPS
  push_u16(out, static_cast<unsigned>(sps.size()));
  out.insert(out.end(), sps.begin(), sps.end());
  out.push_back(1);  // one PPS
  push_u16(out, static_cast<unsigned>(pps.size()));
  out.insert(out.end(), pps.begin(), pps.end());
  end_box(out, avcc);
  end_box(out, avc1);
  end_box(out, stsd);
  // No samples here: empty tables.
  static constexpr char EMPTY_TABLES[3][5] = {"stts", "stsc", "stco"};
  for (const auto& type : EMPTY_TABLES) {
    const std::size_t box = begin_box(out, type);
    push_full(out, 0, 0);
    push_u32(out, 0);
    end_box(out, box);
  }
  const std::size_t stsz = begin_box(out, "stsz");
  push_full(out, 0, 0);
  push_u32(out, 0);
  push_u32(out, 0);
  end_box(out, stsz);
  end_box(out, stbl);
  end_box(out, minf);
  end_box(out, mdia);
  end_box(out, trak);

  const std::size_t mvex = begin_box(out, "mvex");
  const std::size_t trex = begin_box(out, "trex");
  push_full(out, 0, 0);
  push_u32(out, 1);  // track id
  push_u32(out, 1);  // sample description
  push_zeros(out, 12);  // default duration, size and flags: each fragment says its own
  end_box(out, trex);
  end_box(out, mvex);
  end_box(out, moov);

  init->codec = avc_codec_string(init->bytes.data() + avcc + 8, out.size() - avcc - 8);
  init->width = width;
  init->height = height;
  return init;
}

}  // namespace

std::string avc_codec_string(const unsigned char* data, std::size_t size) {
  const auto named = [](unsigned profile, unsigned flags, unsigned level) {
    char text[16];
    std::snprintf(text, sizeof text, "avc1.%02X%02X%02X", profile, flags, level);
    return std::string(text);
  };
  if (size >= 4 && data[0] == 1) return named(data[1], data[2], data[3]);  // avcC
  std::string found;
  each_nal(data, size, [&](const unsigned char* nal, std::size_t n) {
    if (found.empty() && n >= 4 && (nal[0] & 0x1f) == 7) found = named(nal[1], nal[2], nal[3]);
  });
  return found;
}

// The encoder at one size, with what it keeps from frame to frame.
struct H264Encoder::Codec {
  Codec(int width, int height, int bitrate) {
    if (x264_param_default_preset(&param, "ultrafast", "zerolatency") < 0) throw EncoderError("x264 preset");
    param.i_width = width;
    param.i_height = height;
    param.i_csp = X264_CSP_I420;
    param.i_fps_num = NOMINAL_FPS;
    param.i_fps_den = 1;
    param.i_timebase_num = 1;
    param.i_timebase_den = TIMESCALE;
    // Frames counted at the nominal rate: with the capture times as the
    // rate control's clock, x264 holds a frame back to learn each one's
    // duration.
    param.b_vfr_input = 0;
    // Key frames come when this stream asks for them (every KEY_EVERY frames
    // too): the rate control has to know before the encode.
    param.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    param.i_bframe = 0;
    // The hub's thread runs every stream in turn; threads of x264's own
    // would only add their buffers and wake-ups.
    param.i_threads = 1;
    // SPS and PPS go once, into the init segment; NAL units come behind
    // their lengths, as mp4 takes them.
    param.b_repeat_headers = 0;
    param.b_annexb = 0;
    // x264 reports its settings and totals at every start and end; errors
    // are all the server's log wants of it.
    param.i_log_level = X264_LOG_ERROR;
    rate(bitrate);
    kbps = bitrate;
    if (x264_param_apply_profile(&param, "baseline") < 0) throw EncoderError("x264 baseline profile");
    x264 = x264_encoder_open(&param);
    if (!x264) throw EncoderError("x264 refused its settings");
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(x264, &nals, &count) < 0) {
      x264_encoder_close(x264);
      throw EncoderError("x264 headers");
    }
    std::vector<unsigned char> sps, pps;
    for (int i = 0; i < count; ++i) {
      // Each behind its 4-byte length.
      if (nals[i].i_payload <= 4) continue;
      std::vector<unsigned char>* to = nals[i].i_type == NAL_SPS ? &sps : nals[i].i_type == NAL_PPS ? &pps : nullptr;
      if (to) to->assign(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
    }
    try {
      init = init_segment(width, height, sps, pps);
    } catch (...) {
      x264_encoder_close(x264);
      throw;
    }
  }
  ~Codec() { x264_encoder_close(x264); }
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;

  // Every frame at the quantiser the rate control gives it: x264's own
  // bitrate control would keep half-size copies of the frames it analyses.
  void rate(int bitrate) {
    param.rc.i_rc_method = X264_RC_CQP;
    // x264 keeps a forced quantiser within the constant ones of the frame
    // kinds, which a key frame's factor spreads over the rate control's
    // whole range (every picture says its own).
    param.rc.i_qp_constant = FrameQp::MAX_QP;
    param.rc.f_ip_factor = static_cast<float>(std::exp2((FrameQp::MAX_QP - FrameQp::MIN_QP) / 6.0));
    param.rc.f_pb_factor = 1;
    const double bytes_per_second = bitrate * 1000.0 / 8;
    qp.set_budget(AVERAGE_SHARE * bytes_per_second / NOMINAL_FPS, bytes_per_second / BUFFER_FPS);
  }
  // A new bitrate from the next frame on.
  void retune(int bitrate) {
    rate(bitrate);
    kbps = bitrate;
  }

  x264_param_t param{};
  x264_t* x264 = nullptr;
  FrameQp qp;
  // The sparse luma of the last frame, for the rate control's measure of change.
  std::unique_ptr<std::uint8_t[]> sketch;
  std::size_t sketch_size = 0;
  bool sketch_valid = false;
  int since_key = 0;  // frames
  std::shared_ptr<const InitSegment> init;
  int kbps = 0;
  std::uint32_t sequence = 0;       // of the last moof
  std::int64_t last_pts = -1;       // capture clock, ticks
  std::int64_t decode_time = 0;     // of the next fragment, ticks
  std::int64_t duration = TIMESCALE / NOMINAL_FPS;  // the guess for the next fragment
  std::chrono::steady_clock::time_point origin{};
};

H264Encoder::H264Encoder(double scale, int kbps) : scale_(scale), kbps_(kbps) {}
H264Encoder::~H264Encoder() = default;

void H264Encoder::set(double scale, int kbps) {
  scale_.store(scale, std::memory_order_relaxed);
  kbps_.store(std::clamp(kbps, MIN_KBPS, MAX_KBPS), std::memory_order_relaxed);
}

void H264Encoder::request_key() { key_wanted_.store(true, std::memory_order_relaxed); }

std::optional<FeedEncoder::Result> H264Encoder::repeated(const Shown& shown,
                                                         std::chrono::steady_clock::time_point taken) {
  const Shown& last = last_shown_;
  if (!last_.fragment || shown.content != last.content || shown.marker != last.marker ||
      (shown.marker && (shown.x != last.x || shown.y != last.y)) || shown.width != last.width ||
      shown.height != last.height || key_wanted_.load(std::memory_order_relaxed)) {
    return std::nullopt;
  }
  FeedEncoder::Result result;
  result.outcome = FeedEncoder::Outcome::part;
  result.part.seq = shown.seq;
  result.part.taken = taken;
  result.part.fragment = last_.fragment;
  last_ = result.part;
  return result;
}

std::optional<PictureSize> H264Encoder::picture_size(int width, int height) const {
  auto size = encoded_size(width, height, scale_.load(std::memory_order_relaxed));
  if (!size) return size;
  // 4:2:0 takes even sides.
  size->width = std::max(2, size->width & ~1);
  size->height = std::max(2, size->height & ~1);
  return size;
}

FeedEncoder::Result H264Encoder::encode(platform::FramePtr frame, std::chrono::steady_clock::time_point taken) {
  FeedEncoder::Result result;
  result.part.seq = frame->seq;
  result.part.taken = taken;
  if (frame->width < 2 || frame->height < 2) {
    result.outcome = FeedEncoder::Outcome::dropped;
    return result;
  }
  const auto size = picture_size(frame->width, frame->height);
  if (!size) {
    result.outcome = FeedEncoder::Outcome::failed;
    return result;
  }
  const platform::Point cursor{frame->pointer_x, frame->pointer_y};
  const bool marker = frame->pointer_known && marker_visible(cursor, frame->width, frame->height);
  if (auto again =
          repeated({frame->seq, frame->content, marker, cursor.x, cursor.y, size->width, size->height}, taken)) {
    return *again;
  }
  try {
    if (!own_) own_ = std::make_unique<I420Picture>();
    own_->update(*frame, size->width, size->height);
  } catch (const std::bad_alloc&) {
    result.outcome = FeedEncoder::Outcome::failed;
    return result;
  }
  frame.reset();
  return encode(*own_, taken);
}

FeedEncoder::Result H264Encoder::encode(const I420Picture& in, std::chrono::steady_clock::time_point taken) {
  using Outcome = FeedEncoder::Outcome;
  FeedEncoder::Result result;
  result.part.seq = in.seq_;
  result.part.taken = taken;
  if (!in.planes_ || in.width_ < 2 || in.height_ < 2) {
    result.outcome = Outcome::dropped;
    return result;
  }
  const Shown shown{in.seq_, in.content_, in.marker_, in.pointer_x_, in.pointer_y_, in.width_, in.height_};
  if (auto again = repeated(shown, taken)) return *again;
  const int kbps = std::clamp(kbps_.load(std::memory_order_relaxed), MIN_KBPS, MAX_KBPS);
  const int w = in.width_, h = in.height_;
  try {
    bool key = key_wanted_.exchange(false, std::memory_order_relaxed);
    if (!codec_ || codec_->param.i_width != w || codec_->param.i_height != h) {
      // The timeline goes on: a player may take the new init segment in
      // the same buffer. The old encoder goes first, so that the two
      // encoders' frames are never held at once.
      const bool following = codec_ != nullptr;
      const auto decode_time = following ? codec_->decode_time : 0;
      const auto origin = following ? codec_->origin : taken;
      const auto last_pts = following ? codec_->last_pts : -1;
      const auto sequence = following ? codec_->sequence : 0;
      codec_.reset();
      codec_ = std::make_unique<Codec>(w, h, kbps);
      codec_->decode_time = decode_time;
      codec_->origin = origin;
      codec_->last_pts = last_pts;
      codec_->sequence = sequence;
      key = true;
    } else if (kbps != codec_->kbps) {
      codec_->retune(kbps);
    }
    Codec& c = *codec_;
    // x264 copies the picture in: the shared planes stay as they are.
    auto* y = const_cast<std::uint8_t*>(in.plane(0));
    auto* u = const_cast<std::uint8_t*>(in.plane(1));
    auto* v = const_cast<std::uint8_t*>(in.plane(2));

    std::int64_t pts =
        std::chrono::duration_cast<std::chrono::microseconds>(taken - c.origin).count() * TIMESCALE / 1000000;
    if (pts <= c.last_pts) pts = c.last_pts + 1;
    if (c.last_pts >= 0) c.duration = std::clamp(pts - c.last_pts, SHORTEST_DURATION, LONGEST_DURATION);
    c.last_pts = pts;

    x264_picture_t picture;
    x264_picture_init(&picture);
    picture.img.i_csp = X264_CSP_I420;
    picture.img.i_plane = 3;
    picture.img.plane[0] = y;
    picture.img.plane[1] = u;
    picture.img.plane[2] = v;
    picture.img.i_stride[0] = in.stride(0);
    picture.img.i_stride[1] = picture.img.i_stride[2] = in.stride(1);
    if (c.since_key >= KEY_EVERY - 1) key = true;
    const std::size_t sketch_bytes = FrameQp::sketch_size(w, h);
    if (c.sketch_size != sketch_bytes) {
      c.sketch.reset(new std::uint8_t[sketch_bytes]);
      c.sketch_size = sketch_bytes;
      c.sketch_valid = false;
    }
    const PictureMeasure measured =
        FrameQp::measure(y, w, h, picture.img.i_stride[0], c.sketch.get(), c.sketch_size, c.sketch_valid);
    c.sketch_valid = true;
    picture.i_qpplus1 = c.qp.choose(key, measured) + 1;
    picture.i_pts = pts;
    picture.i_type = key ? X264_TYPE_IDR : X264_TYPE_P;
    x264_picture_t encoded;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int bytes = x264_encoder_encode(c.x264, &nals, &count, &picture, &encoded);
    if (bytes < 0) throw EncoderError("x264 failed a frame");
    c.qp.produced(static_cast<std::size_t>(std::max(bytes, 0)));
    c.since_key = key ? 0 : c.since_key + 1;
    if (bytes == 0 || count == 0) {
      result.outcome = Outcome::dropped;
      return result;
    }

    auto fragment = std::make_shared<VideoFragment>();
    fragment->key = encoded.b_keyframe != 0;
    fragment->width = w;
    fragment->height = h;
    fragment->init = c.init;
    std::vector<unsigned char>& out = fragment->bytes;
    out.reserve(static_cast<std::size_t>(bytes) + 128);
    const std::size_t moof = begin_box(out, "moof");
    const std::size_t mfhd = begin_box(out, "mfhd");
    push_u32(out, 0);
    push_u32(out, ++c.sequence);
    end_box(out, mfhd);
    const std::size_t traf = begin_box(out, "traf");
    const std::size_t tfhd = begin_box(out, "tfhd");
    push_u32(out, 0x020000);  // default-base-is-moof
    push_u32(out, 1);         // the init segment's only track
    end_box(out, tfhd);
    const std::size_t tfdt = begin_box(out, "tfdt");
    push_u32(out, 0x01000000);  // version 1: 64-bit time
    push_u64(out, static_cast<std::uint64_t>(c.decode_time));
    end_box(out, tfdt);
    const std::size_t trun = begin_box(out, "trun");
    push_u32(out, 0x000701);  // data offset, and each sample's duration, size and flags
    push_u32(out, 1);
    const std::size_t data_offset = out.size();
    push_u32(out, 0);
    push_u32(out, static_cast<std::uint32_t>(c.duration));
    push_u32(out, static_cast<std::uint32_t>(bytes));
    // A key frame depends on nothing; any other on the frames before.
    push_u32(out, fragment->key ? 0x02000000 : 0x01010000);
    end_box(out, trun);
    end_box(out, traf);
    end_box(out, moof);
    const std::size_t mdat = begin_box(out, "mdat");
    put_u32(out, data_offset, static_cast<std::uint32_t>(out.size() - moof));
    // The NAL units, each behind its length already, lie one after another.
    out.insert(out.end(), nals[0].p_payload, nals[0].p_payload + bytes);
    end_box(out, mdat);
    c.decode_time += c.duration;

    last_shown_ = shown;
    result.outcome = Outcome::part;
    result.part.fragment = std::move(fragment);
    last_ = result.part;
  } catch (const std::exception&) {
    // Out of memory, or the encoder refused: this stream cannot go on.
    codec_.reset();
    result.outcome = Outcome::failed;
  }
  return result;
}

}  // namespace vt::server
