#pragma once

#include <array>
#include <chrono>
#include <optional>

namespace vt::server {

enum class VideoCodec { jpeg, h264 };

// What a page says it plays, in its Hello.
struct PagePlays {
  bool h264 = false;         // fragmented MP4 H.264 through MSE
  bool prefers_jpeg = false;  // its engine shows JPEG pictures fresher than H.264 through MSE
};

// The bitrate steps of an H.264 stream, from the lowest: each about √2 times
// the one before, so that the bitrate follows the link without retuning the
// encoder for every small change of the measure.
inline constexpr std::array<int, 12> H264_KBPS{250, 350, 500, 700, 1000, 1400, 2000, 2800, 4000, 5600, 8000, 12000};

// The link share an H.264 stream may fill.
inline constexpr double H264_LINK_SHARE = 0.8;
// Before the link is measured.
inline constexpr int H264_START_KBPS = 2800;

// The highest step within H264_LINK_SHARE of the link, the lowest on a link
// slower than that; H264_START_KBPS while the link is unknown (zero).
int h264_kbps_for(double link_bits_per_second);

// The picture size (a factor of the screen's) for an H.264 stream at `kbps`,
// no larger than `top`: smaller pictures at lower bitrates, where a large
// one would be blurred anyway. The size changes only when the bitrate has
// left the band of `now` by a whole step, since every change costs a key
// frame. `now` 0 is a stream not started yet.
double h264_scale_for(int kbps, double now, double top);

// What a page's JPEG pictures cost of the link against those CodecChooser's
// thresholds are set for (pictures of the whole screen from the ladder's usual
// first step, at 0.8 of its size, up): a page whose view caps its pictures at
// `scale_cap` of the screen's size needs that much less (1 at most).
double jpeg_link_share(double scale_cap);

// Chooses one viewer's codec: H.264 where the link does not carry JPEG at a
// good frame rate and setting (a link below H264_BELOW with the JPEG ladder
// below its usual first step, or below H264_ANYWAY_BELOW, where JPEG
// pictures at a good setting wait too long), JPEG where it does, on pages whose engine prefers JPEG,
// and on pages that do not play H.264. JPEG comes first, while the link is
// measured (its large pictures measure it best). A switch comes only after
// the link has said so at VOTES decisions in a row (the first measures of a
// link are often off), and not sooner than HOLD after the last switch; with
// the gap between the two thresholds, a link near one does not flap.
//
// Not thread-safe: one viewer's, on the event loop.
class CodecChooser {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double H264_BELOW = 40e6;  // bits per second, with JPEG pictures not at a good setting
  static constexpr double H264_ANYWAY_BELOW = 25e6;  // with them at a good setting too
  static constexpr double JPEG_ABOVE = 60e6;
  static constexpr int VOTES = 2;
  static constexpr std::chrono::seconds HOLD{5};

  // What the page plays; a page that stops playing H.264 gets JPEG at once.
  void set_page(PagePlays page);
  VideoCodec codec() const { return codec_; }

  // One decision on the link's rate (0 while unknown) and on whether JPEG
  // pictures go at a good setting there (the JPEG ladder's step; a link
  // that carries them, over a plain desktop say, keeps them); the thresholds
  // are taken at `jpeg_share` (jpeg_link_share) of their rates. Returns the
  // codec to use from now on.
  VideoCodec decide(double link_bits_per_second, bool jpeg_good, Clock::time_point now, double jpeg_share = 1.0);

 private:
  PagePlays page_;
  VideoCodec codec_ = VideoCodec::jpeg;
  int votes_ = 0;
  std::optional<Clock::time_point> switched_;
};

}  // namespace vt::server
