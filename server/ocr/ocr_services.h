#pragma once

#include "platform/ocr_engine.h"
#include "platform/translator.h"

#include <memory>

namespace vt::server {

// What the OCR loops recognise and translate with, made by start-up and not
// changed afterwards. OCR is available exactly when OCR_ENGINE is set.
struct OcrServices {
  std::unique_ptr<platform::Translator> TRANSLATOR;
  std::unique_ptr<platform::OcrEngine> OCR_ENGINE;
};

}  // namespace vt::server
