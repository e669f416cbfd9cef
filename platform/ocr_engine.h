#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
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
  // A stop requested on `stop` ends a recognition under way soon, with
  // std::runtime_error.
  virtual std::string recognize(std::span<const std::uint8_t> bmp, std::stop_token stop) = 0;
  std::string recognize(std::span<const std::uint8_t> bmp) { return recognize(bmp, {}); }
};

// Throws std::runtime_error when no engine can be created for the user's languages.
std::unique_ptr<OcrEngine> make_ocr_engine();

}  // namespace vt::platform
