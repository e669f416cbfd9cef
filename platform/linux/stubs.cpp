// Platform parts that this build does not provide yet. Each factory fails
// with a text that says so, which start-up logs as the feature's failure.

#include "platform/ocr_engine.h"

#include <stdexcept>

namespace vt::platform {

std::unique_ptr<OcrEngine> make_ocr_engine() {
  throw std::runtime_error("text recognition is not part of this build");
}

}  // namespace vt::platform
