#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

namespace vt::server {

class SharedOcr;

// One value of the OCR region: the number, checked to be one when it arrived,
// and its text as received (a JSON integer whole, any other number as the
// shortest text that reads back the same), which is what the log shows; a
// large integer has no double that gives its text back.
struct OcrNumber {
  double value = 0;
  std::string text;
};

// The OCR region as a client sent it: x, y, w, h, fractions of the frame.
using OcrRect = std::array<OcrNumber, 4>;

// The OCR settings, process-wide: written by "UpdateOCR" and read by the OCR
// loops, all on the event-loop thread, so without a lock.
struct OcrSettings {
  bool OCR_ENABLED = false;
  std::optional<OcrRect> OCR_RECT;
  // The screen-text work every OCR loop shares, kept alive by the loops.
  std::weak_ptr<SharedOcr> shared_work;
};

}  // namespace vt::server
