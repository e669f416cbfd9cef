#pragma once

#include <cstddef>
#include <cstdint>

namespace vt::server {

// What the rate control knows of a picture before it is encoded, from a
// sparse sample of its luma (see FrameQp::measure).
struct PictureMeasure {
  double pixels = 0;
  double change = 0;  // mean absolute luma change of the samples since the last picture measured
  double detail = 0;  // mean absolute luma step to a sample's right and lower neighbour
};

// The quantiser of each frame of one H.264 stream, chosen by the server
// instead of the encoder's own bitrate control, which keeps half-size copies
// of the frames to analyse them (a third of a small encoder's memory, and a
// quarter of its time) where a sparse sample of the luma does as well for
// frames that follow a screen.
//
// The size of a frame is taken to halve with every 6 steps of quantiser and
// to grow with the change since the frame before (a frame that depends on
// it) or with the picture's detail (a key frame), by a factor for each kind
// learnt from the sizes actually produced. Each frame aims at the average
// share of the bitrate, a key frame at more, and every frame within what a
// buffer of one frame's share at 30 frames a second (filled at the average
// share per frame, as the encoder's own buffer model) has room for: a frame
// beyond that waits in the network and ages the picture. The quality rises
// a few steps a frame at most, so a still screen sharpens over a few frames
// instead of in one large one; it falls at once when a frame needs it.
//
// Thread-safety: one thread at a time.
class FrameQp {
 public:
  static constexpr int MIN_QP = 14;
  static constexpr int MAX_QP = 51;
  // Steps the quantiser may fall from one frame to the next.
  static constexpr int MAX_FALL = 5;

  // `average` bytes a frame on average, and a buffer of `most` bytes: from
  // the next frame on.
  void set_budget(double average, double most);
  // The quantiser for the next frame, a key frame or one that depends on
  // the frame before.
  int choose(bool key, const PictureMeasure& picture);
  // The size the frame chosen last came out at.
  void produced(std::size_t bytes);

  // Samples a w×h luma plane (stride `stride`) every SAMPLE_STEP pixels
  // each way into `sketch`, and measures the change from the sketch it held
  // (none when its size differs).
  static constexpr int SAMPLE_STEP = 4;
  static PictureMeasure measure(const std::uint8_t* luma, int w, int h, std::ptrdiff_t stride,
                                std::uint8_t* sketch, std::size_t sketch_size, bool sketch_valid);
  static std::size_t sketch_size(int w, int h);

  double fullness() const { return fullness_; }

 private:
  // log2 of bytes × 2^(qp/6) per unit of activity (pixels × (measure + floor)), each kind.
  struct Model {
    double log_factor = 0;
    bool learnt = false;
  };
  static double activity(bool key, const PictureMeasure& picture);

  double average_ = 0, most_ = 0;
  double fullness_ = 0;  // of the buffer, after the last frame
  // First guesses on the high side, from busy desktops: a first frame too
  // small costs a blurred frame or two, one too large waits in the network.
  Model key_{-1.0, false}, follow_{-2.0, false};
  int last_qp_ = -1;
  // The frame chosen last, for produced().
  bool pending_ = false, pending_key_ = false;
  int pending_qp_ = 0;
  double pending_activity_ = 0;
};

}  // namespace vt::server
