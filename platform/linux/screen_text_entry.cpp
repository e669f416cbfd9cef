// The screen text module's entry: Tesseract and libcurl, for the server's
// stand-ins in screen_text.cpp.

#include "platform/linux/curl_translator.h"
#include "platform/linux/screen_text_module.h"
#include "platform/linux/tesseract_ocr.h"

namespace {

std::unique_ptr<vt::platform::OcrEngine> make_engine(const vt::platform::OcrLanguage& language,
                                                     const std::filesystem::path& tessdata) {
  return vt::platform::make_tesseract_engine(language, tessdata);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const vt::platform::ScreenTextModule* vt_screen_text_module() {
  static const vt::platform::ScreenTextModule module{make_engine, vt::platform::make_curl_translator};
  return &module;
}
