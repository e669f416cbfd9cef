#pragma once

#include "platform/frame.h"
#include "server/feed/feed_encoder.h"
#include "server/feed/feed_picture.h"
#include "server/feed/i420_picture.h"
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

// One viewer's H.264 stream (libx264): frames as I420Picture makes them,
// encoded at once with the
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

  // The size of this stream's pictures of a w×h screen now (even sides);
  // nothing when its scale gives no usable size.
  std::optional<PictureSize> picture_size(int width, int height) const;

  // The fragment of `frame` (not null) in `part.fragment`, its picture made
  // for this stream alone.
  FeedEncoder::Result encode(platform::FramePtr frame, std::chrono::steady_clock::time_point taken);
  // The same of a picture made already (at picture_size, or at the size the
  // stream had when it was asked), for streams that share it. The stream
  // takes the picture's size: a new one starts it again, as set() does.
  FeedEncoder::Result encode(const I420Picture& picture, std::chrono::steady_clock::time_point taken);

 private:
  struct Codec;
  // What a frame shows, as far as a repeat of the last fragment goes.
  struct Shown {
    std::uint64_t seq = 0, content = 0;
    bool marker = false;
    int x = 0, y = 0;
    int width = 0, height = 0;
  };
  // The last fragment again, when `shown` is what it showed at the same
  // size and no key frame is wanted.
  std::optional<FeedEncoder::Result> repeated(const Shown& shown, std::chrono::steady_clock::time_point taken);

  std::atomic<double> scale_;
  std::atomic<int> kbps_;
  std::atomic<bool> key_wanted_{true};
  std::unique_ptr<Codec> codec_;
  std::unique_ptr<I420Picture> own_;  // the pictures of frames handed over whole
  FeedPart last_;
  Shown last_shown_;
};

// The codec string of an H.264 stream from its SPS (Annex B or avcC
// extradata): "avc1." and profile, constraint flags and level in hex.
// Empty when no SPS is found.
std::string avc_codec_string(const unsigned char* data, std::size_t size);

}  // namespace vt::server
