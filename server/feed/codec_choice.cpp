#include "server/feed/codec_choice.h"

#include <algorithm>

namespace vt::server {

namespace {

// The sizes an H.264 stream takes, and the lowest bitrate of each.
struct Band {
  double scale;
  int kbps;
};
constexpr std::array<Band, 4> BANDS{{{0.35, 0}, {0.5, 700}, {0.65, 1400}, {0.8, 2800}}};
constexpr double STEP = 1.42;  // between bitrate steps

}  // namespace

int h264_kbps_for(double link_bits_per_second) {
  if (link_bits_per_second <= 0) return H264_START_KBPS;
  const double budget = link_bits_per_second * H264_LINK_SHARE / 1000.0;
  int kbps = H264_KBPS.front();
  for (const int step : H264_KBPS) {
    if (step <= budget) kbps = step;
  }
  return kbps;
}

double h264_scale_for(int kbps, double now, double top) {
  std::size_t band = 0;
  for (std::size_t i = 0; i < BANDS.size(); ++i) {
    if (kbps >= BANDS[i].kbps) band = i;
  }
  std::size_t current = BANDS.size();
  for (std::size_t i = 0; i < BANDS.size(); ++i) {
    if (BANDS[i].scale == now) current = i;
  }
  if (current < BANDS.size()) {
    // Up only a whole step above the band's edge; down only a whole step
    // below the current band's.
    if (band > current && kbps < BANDS[band].kbps * STEP) band = band - 1 > current ? band - 1 : current;
    if (band < current && kbps * STEP >= BANDS[current].kbps) band = current;
  }
  return std::min(BANDS[band].scale, top);
}

void CodecChooser::set_page(PagePlays page) {
  page_ = page;
  if (!page_.h264 || page_.prefers_jpeg) {
    codec_ = VideoCodec::jpeg;
    votes_ = 0;
  }
}

double jpeg_link_share(double scale_cap) {
  constexpr double FULL_COST_SCALE = 0.8;
  const double r = std::clamp(scale_cap / FULL_COST_SCALE, 0.0, 1.0);
  return r * r;
}

VideoCodec CodecChooser::decide(double link_bits_per_second, bool jpeg_good, Clock::time_point now,
                                double jpeg_share) {
  if (!page_.h264 || page_.prefers_jpeg || link_bits_per_second <= 0) return codec_;
  const double rate = link_bits_per_second / std::clamp(jpeg_share, 0.01, 1.0);
  const bool wants_other =
      codec_ == VideoCodec::jpeg ? rate < (jpeg_good ? H264_ANYWAY_BELOW : H264_BELOW) : rate > JPEG_ABOVE;
  votes_ = wants_other ? votes_ + 1 : 0;
  if (votes_ >= VOTES && (!switched_ || now - *switched_ >= HOLD)) {
    codec_ = codec_ == VideoCodec::jpeg ? VideoCodec::h264 : VideoCodec::jpeg;
    votes_ = 0;
    switched_ = now;
  }
  return codec_;
}

}  // namespace vt::server
