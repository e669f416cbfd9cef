#include "server/feed/h264_encoder.h"

#include "server/feed/cv_picture.h"
#include "server/feed/feed_picture.h"

#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace vt::server {

namespace {

// Decode times count in these; the init segment's track says the same.
constexpr int TIMESCALE = 90000;
// The frame rate x264 sizes its level and first frames by; the real rate
// follows the capture times.
constexpr int NOMINAL_FPS = 60;
// The VBV holds one frame at the slowest rate the channel aims for: a frame
// larger than that waits in the network instead.
constexpr int VBV_FPS = 30;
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

struct AvError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
void check(int result, const char* what) {
  if (result < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(result, text, sizeof text);
    throw AvError(std::string(what) + ": " + text);
  }
}

int write_to_vector(void* opaque, std::uint8_t* data, int size) {
  auto* out = static_cast<std::vector<unsigned char>*>(opaque);
  out->insert(out->end(), data, data + size);
  return size;
}

// ftyp and moov of a stream of `context`'s frames, by libavformat's mp4
// muxer set for fragments; its own fragments are never asked for.
std::shared_ptr<InitSegment> init_segment(const AVCodecContext& context) {
  auto init = std::make_shared<InitSegment>();
  AVFormatContext* format = nullptr;
  check(avformat_alloc_output_context2(&format, nullptr, "mp4", nullptr), "mp4 muxer");
  AVIOContext* io = nullptr;
  AVDictionary* options = nullptr;
  try {
    AVStream* stream = avformat_new_stream(format, nullptr);
    if (!stream) throw AvError("mp4 stream");
    check(avcodec_parameters_from_context(stream->codecpar, &context), "stream parameters");
    stream->time_base = AVRational{1, TIMESCALE};
    constexpr int IO_BUFFER = 4096;
    auto* buffer = static_cast<unsigned char*>(av_malloc(IO_BUFFER));
    if (!buffer) throw std::bad_alloc();
    io = avio_alloc_context(buffer, IO_BUFFER, 1, &init->bytes, nullptr, write_to_vector, nullptr);
    if (!io) {
      av_free(buffer);
      throw std::bad_alloc();
    }
    format->pb = io;
    av_dict_set(&options, "movflags", "empty_moov+default_base_moof+frag_custom", 0);
    check(avformat_write_header(format, &options), "init segment");
    if (stream->time_base.num != 1 || stream->time_base.den != TIMESCALE) throw AvError("mp4 track timescale");
    avio_flush(io);
  } catch (...) {
    av_dict_free(&options);
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
    avformat_free_context(format);
    throw;
  }
  av_dict_free(&options);
  av_freep(&io->buffer);
  avio_context_free(&io);
  avformat_free_context(format);
  init->codec = avc_codec_string(context.extradata, static_cast<std::size_t>(context.extradata_size));
  init->width = context.width;
  init->height = context.height;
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
    // x264 reports its settings and totals at every start and end; errors
    // are all the server's log wants of it.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
    const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
    if (!x264) throw AvError("libavcodec has no libx264 encoder");
    context = avcodec_alloc_context3(x264);
    frame = av_frame_alloc();
    packet = av_packet_alloc();
    if (!context || !frame || !packet) {
      release();
      throw std::bad_alloc();
    }
    try {
      context->width = width;
      context->height = height;
      context->pix_fmt = AV_PIX_FMT_YUV420P;
      context->time_base = AVRational{1, TIMESCALE};
      context->framerate = AVRational{NOMINAL_FPS, 1};
      context->gop_size = KEY_EVERY;
      context->max_b_frames = 0;
      context->thread_count = 1;
      context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
      rate(bitrate);
      kbps = bitrate;
      av_opt_set(context->priv_data, "preset", "ultrafast", 0);
      av_opt_set(context->priv_data, "tune", "zerolatency", 0);
      av_opt_set(context->priv_data, "profile", "baseline", 0);
      av_opt_set_int(context->priv_data, "forced-idr", 1, 0);
      check(avcodec_open2(context, x264, nullptr), "libx264");
      init = init_segment(*context);
      pool = av_buffer_pool_init(static_cast<std::size_t>(width) * height * 3 / 2, nullptr);
      if (!pool) throw std::bad_alloc();
    } catch (...) {
      release();
      throw;
    }
  }
  ~Codec() { release(); }
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;

  void release() {
    avcodec_free_context(&context);
    av_frame_free(&frame);
    av_packet_free(&packet);
    av_buffer_pool_uninit(&pool);
  }

  // Constant bitrate: the target is also the most, with a VBV of a frame.
  // libx264 reconfigures itself when these change between frames.
  void rate(int bitrate) {
    const std::int64_t bits = std::int64_t{bitrate} * 1000;
    context->bit_rate = bits;
    context->rc_max_rate = bits;
    context->rc_min_rate = 0;
    context->rc_buffer_size = static_cast<int>(bits / VBV_FPS);
  }

  AVCodecContext* context = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  AVBufferPool* pool = nullptr;
  std::shared_ptr<const InitSegment> init;
  int kbps = 0;
  cv::Mat picture;                  // the scaled (or marked) BGRX picture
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

FeedEncoder::Result H264Encoder::encode(platform::FramePtr frame, std::chrono::steady_clock::time_point taken) {
  using Outcome = FeedEncoder::Outcome;
  FeedEncoder::Result result;
  result.part.seq = frame->seq;
  result.part.taken = taken;
  if (frame->width < 2 || frame->height < 2) {
    result.outcome = Outcome::dropped;
    return result;
  }
  const double scale = scale_.load(std::memory_order_relaxed);
  const int kbps = std::clamp(kbps_.load(std::memory_order_relaxed), MIN_KBPS, MAX_KBPS);
  const platform::Point cursor{frame->pointer_x, frame->pointer_y};
  const bool marker = frame->pointer_known && marker_visible(cursor, frame->width, frame->height);
  const bool same = last_.fragment && frame->content == last_content_ && marker == last_marker_ &&
                    (!marker || (cursor.x == last_x_ && cursor.y == last_y_)) && scale == last_scale_;
  if (same && !key_wanted_.load(std::memory_order_relaxed)) {
    result.outcome = Outcome::part;
    result.part.fragment = last_.fragment;
    last_ = result.part;
    return result;
  }
  auto size = encoded_size(frame->width, frame->height, scale);
  if (!size) {
    result.outcome = Outcome::failed;
    return result;
  }
  // 4:2:0 takes even sides.
  size->width = std::max(2, size->width & ~1);
  size->height = std::max(2, size->height & ~1);
  try {
    bool key = key_wanted_.exchange(false, std::memory_order_relaxed);
    if (!codec_ || codec_->context->width != size->width || codec_->context->height != size->height) {
      auto fresh = std::make_unique<Codec>(size->width, size->height, kbps);
      if (codec_) {
        // The timeline goes on: a player may take the new init segment in
        // the same buffer.
        fresh->decode_time = codec_->decode_time;
        fresh->origin = codec_->origin;
        fresh->last_pts = codec_->last_pts;
        fresh->sequence = codec_->sequence;
      } else {
        fresh->origin = taken;
      }
      fresh->kbps = kbps;
      codec_ = std::move(fresh);
      key = true;
    } else if (kbps != codec_->kbps) {
      codec_->rate(kbps);
      codec_->kbps = kbps;
    }
    Codec& c = *codec_;

    const cv::Mat source(frame->height, frame->width, CV_8UC4, const_cast<std::uint8_t*>(frame->pixels),
                         frame->stride);
    const cv::Mat* picture = &source;
    if (size->width != frame->width || size->height != frame->height) {
      cv::resize(source, c.picture, cv_size(*size), 0, 0, cv::INTER_LINEAR);
      picture = &c.picture;
    } else if (marker) {
      source.copyTo(c.picture);
      picture = &c.picture;
    }
    const int frame_width = frame->width;
    const int frame_height = frame->height;
    const std::uint64_t content = frame->content;
    if (picture == &c.picture) frame.reset();
    if (marker) {
      try {
        draw_scaled_cursor_marker(picture_view(c.picture), cursor, frame_width, frame_height);
      } catch (const cv::Exception&) {
        // Drawn or not, the frame goes on.
      }
    }

    // I420 straight into a buffer the encoder may hold on to.
    const int w = size->width, h = size->height;
    AVBufferRef* buffer = av_buffer_pool_get(c.pool);
    if (!buffer) throw std::bad_alloc();
    av_frame_unref(c.frame);
    c.frame->buf[0] = buffer;
    c.frame->data[0] = buffer->data;
    c.frame->data[1] = buffer->data + static_cast<std::size_t>(w) * h;
    c.frame->data[2] = c.frame->data[1] + static_cast<std::size_t>(w / 2) * (h / 2);
    c.frame->linesize[0] = w;
    c.frame->linesize[1] = c.frame->linesize[2] = w / 2;
    c.frame->width = w;
    c.frame->height = h;
    c.frame->format = AV_PIX_FMT_YUV420P;
    cv::Mat yuv(h * 3 / 2, w, CV_8UC1, buffer->data);
    cv::cvtColor(*picture, yuv, cv::COLOR_BGRA2YUV_I420);
    if (picture == &source) frame.reset();

    std::int64_t pts =
        std::chrono::duration_cast<std::chrono::microseconds>(taken - c.origin).count() * TIMESCALE / 1000000;
    if (pts <= c.last_pts) pts = c.last_pts + 1;
    if (c.last_pts >= 0) c.duration = std::clamp(pts - c.last_pts, SHORTEST_DURATION, LONGEST_DURATION);
    c.last_pts = pts;
    c.frame->pts = pts;
    c.frame->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    check(avcodec_send_frame(c.context, c.frame), "encoding a frame");
    av_frame_unref(c.frame);
    const int got = avcodec_receive_packet(c.context, c.packet);
    if (got == AVERROR(EAGAIN)) {
      result.outcome = Outcome::dropped;
      return result;
    }
    check(got, "encoding a frame");

    auto fragment = std::make_shared<VideoFragment>();
    fragment->key = (c.packet->flags & AV_PKT_FLAG_KEY) != 0;
    fragment->width = w;
    fragment->height = h;
    fragment->init = c.init;
    std::vector<unsigned char>& out = fragment->bytes;
    out.reserve(static_cast<std::size_t>(c.packet->size) + 128);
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
    const std::size_t sample_size = out.size();
    push_u32(out, 0);
    // A key frame depends on nothing; any other on the frames before.
    push_u32(out, fragment->key ? 0x02000000 : 0x01010000);
    end_box(out, trun);
    end_box(out, traf);
    end_box(out, moof);
    const std::size_t mdat = begin_box(out, "mdat");
    put_u32(out, data_offset, static_cast<std::uint32_t>(out.size() - moof));
    // mp4 takes each NAL unit behind its length, not behind a start code.
    each_nal(c.packet->data, static_cast<std::size_t>(c.packet->size), [&](const unsigned char* nal, std::size_t n) {
      push_u32(out, static_cast<std::uint32_t>(n));
      out.insert(out.end(), nal, nal + n);
    });
    put_u32(out, sample_size, static_cast<std::uint32_t>(out.size() - mdat - 8));
    end_box(out, mdat);
    av_packet_unref(c.packet);
    c.decode_time += c.duration;

    last_content_ = content;
    last_marker_ = marker;
    last_x_ = cursor.x;
    last_y_ = cursor.y;
    last_scale_ = scale;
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
