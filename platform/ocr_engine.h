#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace vt::platform {

// Recognises the text of a BMP picture. recognize() may be called from
// several worker threads at once; failures throw std::runtime_error.
class OcrEngine {
 public:
  virtual ~OcrEngine() = default;
  // Display name of the recognition language, for the start-up line.
  virtual std::string language_name() const = 0;
  // The text of every line in reading order joined by one space, trimmed.
  virtual std::string recognize(std::span<const std::uint8_t> bmp) = 0;
};

// Throws std::runtime_error when no engine can be created for the user's languages.
std::unique_ptr<OcrEngine> make_ocr_engine();

}  // namespace vt::platform
