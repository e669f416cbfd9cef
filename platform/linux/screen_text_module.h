#pragma once

#include "platform/linux/ocr_language.h"
#include "platform/ocr_engine.h"
#include "platform/translator.h"

#include <filesystem>
#include <memory>
#include <string>

namespace vt::platform {

// Tesseract with Leptonica and libcurl with its TLS libraries live in a
// module of their own, loaded with the first recognition or translation:
// loaded with the server they kept about 12 MiB of its memory resident, in
// every session, whether its users ever read screen text or not.
inline constexpr const char* SCREEN_TEXT_MODULE = "velmora-tandrix-text.so";
// The module's one entry: extern "C" const ScreenTextModule* vt_screen_text_module().
inline constexpr const char* SCREEN_TEXT_ENTRY = "vt_screen_text_module";

// What the module makes. Both come from the same build as the server, so
// C++ types cross between them.
struct ScreenTextModule {
  // Loads the language's data once to check it (as TesseractOcr does).
  std::unique_ptr<OcrEngine> (*make_ocr_engine)(const OcrLanguage& language, const std::filesystem::path& tessdata);
  std::unique_ptr<Translator> (*make_translator)(const std::string& source, const std::string& target);
};

// The module `file`, found where the run modes' modules are, loaded on the
// first call and kept for the process's life. Throws std::runtime_error
// naming the file and why when it cannot be loaded; a later call tries again.
const ScreenTextModule& screen_text_module(const std::string& file = SCREEN_TEXT_MODULE);

// An engine for `language` that loads the module `file` and its engine with
// its first recognition; until then it holds nothing of Tesseract. A module
// or data that cannot be loaded fails that recognition (and the next ones
// try again) with std::runtime_error saying why.
std::unique_ptr<OcrEngine> make_deferred_ocr_engine(OcrLanguage language, std::filesystem::path tessdata,
                                                    std::string file = SCREEN_TEXT_MODULE);
// The same for translation: the module is loaded by the first translate().
std::unique_ptr<Translator> make_deferred_translator(std::string source, std::string target,
                                                     std::string file = SCREEN_TEXT_MODULE);

}  // namespace vt::platform
