#pragma once

#include "platform/linux/ocr_language.h"
#include "platform/ocr_engine.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

namespace vt::platform {

// How a crop is prepared for recognition. The defaults are the ones the
// accuracy benchmark (bench/ocr) chose for 11-16 px screen fonts; the
// benchmark builds engines with other settings to compare.
struct OcrTuning {
  // Light text on a dark background is turned dark-on-light when the test
  // says the background is dark.
  enum class Polarity { keep, mean_below_half, median_below_half };
  int scale = 2;  // linear upscale factor before recognition (1 = none)
  Polarity polarity = Polarity::median_below_half;
  int page_mode = 6;  // Tesseract page segmentation mode (6: one block of text)
};

// How long a loaded recognition model may sit unused before it is released.
// While translation is on the OCR loop recognises every couple of seconds,
// so its model stays; once it is off, the memory goes back within this time.
// Loading again costs the next recognition one model load.
constexpr std::chrono::milliseconds OCR_MODEL_KEEP_IDLE = std::chrono::minutes(3);
// Models loaded at most at once; further callers wait for one to be free.
constexpr std::size_t OCR_MAX_MODELS = 2;

// Recognition with Tesseract for one language. No model is held until the
// first recognition: a call takes an idle loaded model or loads one, one per
// concurrent caller up to `max_models` (the others wait), and gives it back
// when done; a model unused for `keep_idle` is released, and its memory
// returned to the system, by the engine's own housekeeping thread. recognize() may be called from any
// number of threads at once.
class TesseractOcr final : public OcrEngine {
 public:
  // Loads the language's data once and releases it again, so that data that
  // cannot be loaded is reported now rather than at the first recognition.
  // Throws std::runtime_error then.
  TesseractOcr(OcrLanguage language, std::filesystem::path tessdata, OcrTuning tuning = {},
               std::chrono::milliseconds keep_idle = OCR_MODEL_KEEP_IDLE, std::size_t max_models = OCR_MAX_MODELS);
  ~TesseractOcr() override;
  TesseractOcr(const TesseractOcr&) = delete;
  TesseractOcr& operator=(const TesseractOcr&) = delete;

  std::string language_name() const override;
  // Throws std::runtime_error when the crop is unreadable, when the data can
  // no longer be loaded, when Tesseract fails, or when `stop` was requested.
  std::string recognize(std::span<const std::uint8_t> bmp, std::stop_token stop) override;
  using OcrEngine::recognize;

  // Models loaded at this moment, idle or in use.
  std::size_t loaded_models() const;

 private:
  class Pool;
  const OcrLanguage language_;
  const OcrTuning tuning_;
  std::unique_ptr<Pool> pool_;
};

std::unique_ptr<TesseractOcr> make_tesseract_engine(const OcrLanguage& language, const std::filesystem::path& tessdata,
                                                    OcrTuning tuning = {},
                                                    std::chrono::milliseconds keep_idle = OCR_MODEL_KEEP_IDLE,
                                                    std::size_t max_models = OCR_MAX_MODELS);

}  // namespace vt::platform
