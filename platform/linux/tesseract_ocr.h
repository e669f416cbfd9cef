#pragma once

#include "platform/linux/ocr_language.h"
#include "platform/ocr_engine.h"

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

// Where Tesseract's trained data is looked for: TESSDATA_PREFIX, else
// Debian's folder.
std::filesystem::path tessdata_dir();

// An engine for `language`. Makes its first Tesseract instance now, so the
// first recognition does not pay the initialisation; further instances are
// made on demand, one per concurrent caller, and kept. Throws
// std::runtime_error when the data cannot be loaded.
std::unique_ptr<OcrEngine> make_tesseract_engine(const OcrLanguage& language, const std::filesystem::path& tessdata,
                                                 OcrTuning tuning = {});

}  // namespace vt::platform
