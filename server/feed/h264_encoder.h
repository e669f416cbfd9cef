#pragma once

#include "platform/frame.h"
#include "server/feed/feed_encoder.h"
#include "server/feed/work_team.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vt::server {

// The start of an H.264 stream in fragmented MP4: ftyp and moov, what a
// player needs before any fragment.
struct InitSegment {
  std::vector<unsigned char> bytes;
  std::string codec;  // as MSE names it: "avc1.42C02A" and so on, from the stream's own SPS
  int width = 0, height = 0;
};

// One encoded frame: a moof and its mdat, playable after `init`.
struct VideoFragment {
  std::vector<unsigned char> bytes;
  bool key = false;
  int width = 0, height = 0;
  std::shared_ptr<const InitSegment> init;
};

// A frame in I420 at its own size, converted once for every H.264 stream
// that encodes it (a hub's streams share one), with what the streams need of
// the frame besides its pixels. The captured frame itself can go once it is
// converted. Its buffers are kept from frame to frame (a conversion allocates
// nothing while the size stays), and also serve each stream, during its
// encode, for its scaled picture: the encoder copies a picture in before
// encode returns, so one such buffer serves every stream in turn.
//
// Thread-safety: one thread at a time.
class I420Frame {
 public:
  I420Frame();
  ~I420Frame();
  I420Frame(const I420Frame&) = delete;
  I420Frame& operator=(const I420Frame&) = delete;

  // Converts `frame` (at least 2x2), in bands split with `team` when one
  // is given; the cursor marker is not drawn, since each stream draws it at
  // its own size.
  void convert(const platform::Frame& frame, WorkTeam* team = nullptr);
  // Lets the buffers go.
  void release();
  bool held() const { return planes_ != nullptr; }

  std::uint64_t seq() const { return seq_; }

 private:
  friend class H264Encoder;
  struct Planes;
  std::unique_ptr<Planes> planes_;
  int width_ = 0, height_ = 0;
  std::uint64_t seq_ = 0, content_ = 0;
  bool pointer_known_ = false;
  int pointer_x_ = 0, pointer_y_ = 0;
};

// One viewer's H.264 stream (libx264): frames converted to I420 with libyuv
// and scaled plane by plane with OpenCV, marked, and encoded at once with the
// lowest latency x264 has (ultrafast, zerolatency, no B-frames, Constrained
// Baseline), each frame at the quantiser of the stream's own rate control
// (FrameQp: the bitrate on average, no frame beyond a buffer of one frame's
// share), and put into fragments of one frame each the moment they are
// encoded.
//
// Only frames that are asked for are encoded, with their capture times, so a
// paced viewer gets a lower frame rate and never a gap in the decode chain.
// A frame that shows what the last one showed is not encoded again: its
// result is the last one, the very same fragment.
//
// The boxes of fragmented MP4 are written here: a fragment must go out
// before the next frame exists, so its duration is a guess (the capture
// interval before it), and the next fragment's decode time has to follow on
// from that guess exactly. A later decode time would leave a gap that MSE
// takes for a discontinuity (dropping every frame up to the next key frame);
// the capture clock goes to the encoder instead. The init segment is a
// handful of fixed boxes around the stream's SPS and PPS; a muxer library
// for it would weigh more in the server's memory than all of its encoders'
// own state.
//
// Thread-safety: encode from one thread at a time; set and request_key from
// any thread.
class H264Encoder {
 public:
  static constexpr int MIN_KBPS = 250;
  static constexpr int MAX_KBPS = 40000;

  H264Encoder(double scale, int kbps);
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // The size (a factor of the frame's, as the JPEG ladder's) and bitrate of
  // the frames that follow. A new bitrate reconfigures the running encoder;
  // a new size starts it again, with a new init segment and a key frame.
  void set(double scale, int kbps);
  // The next frame encoded is a key frame, even when it shows what the last
  // one showed.
  void request_key();

  // The fragment of `frame` (not null) in `part.fragment`, converted to
  // I420 for this stream alone.
  FeedEncoder::Result encode(platform::FramePtr frame, std::chrono::steady_clock::time_point taken);
  // The same of a frame converted already, for streams that share the
  // conversion; `frame`'s buffers serve for the scaled picture meanwhile.
  FeedEncoder::Result encode(I420Frame& frame, std::chrono::steady_clock::time_point taken);

 private:
  struct Codec;
  // What a frame shows, as far as a repeat of the last fragment goes.
  struct Shown {
    std::uint64_t seq = 0, content = 0;
    bool marker = false;
    int x = 0, y = 0;
  };
  // The last fragment again, when `shown` is what it showed at the same
  // scale and no key frame is wanted.
  std::optional<FeedEncoder::Result> repeated(const Shown& shown, std::chrono::steady_clock::time_point taken);

  std::atomic<double> scale_;
  std::atomic<int> kbps_;
  std::atomic<bool> key_wanted_{true};
  std::unique_ptr<Codec> codec_;
  std::unique_ptr<I420Frame> own_;  // the conversion of frames handed over whole
  FeedPart last_;
  std::uint64_t last_content_ = 0;
  bool last_marker_ = false;
  int last_x_ = 0, last_y_ = 0;
  double last_scale_ = 0;
};

// The codec string of an H.264 stream from its SPS (Annex B or avcC
// extradata): "avc1." and profile, constraint flags and level in hex.
// Empty when no SPS is found.
std::string avc_codec_string(const unsigned char* data, std::size_t size);

}  // namespace vt::server
