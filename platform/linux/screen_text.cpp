// Recognition and translation as the server makes them: stand-ins that load
// the screen text module with their first use (see screen_text_module.h).

#include "platform/linux/screen_text_module.h"

#include "engine/mode_module.h"
#include "engine/paths.h"

#include <dlfcn.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace vt::platform {
namespace {

class DeferredOcrEngine final : public OcrEngine {
 public:
  DeferredOcrEngine(OcrLanguage language, std::filesystem::path tessdata, std::string file)
      : language_(std::move(language)), tessdata_(std::move(tessdata)), file_(std::move(file)) {}

  std::string language_name() const override { return language_.display_name; }

  std::string recognize(std::span<const std::uint8_t> bmp, std::stop_token stop) override {
    return engine().recognize(bmp, stop);
  }
  using OcrEngine::recognize;

 private:
  // The first caller loads it while any others wait: two loads would hold
  // two models.
  OcrEngine& engine() {
    std::lock_guard lock(mutex_);
    if (!engine_) engine_ = screen_text_module(file_).make_ocr_engine(language_, tessdata_);
    return *engine_;
  }

  const OcrLanguage language_;
  const std::filesystem::path tessdata_;
  const std::string file_;
  std::mutex mutex_;
  std::unique_ptr<OcrEngine> engine_;  // set once, then used by any number of threads
};

class DeferredTranslator final : public Translator {
 public:
  DeferredTranslator(std::string source, std::string target, std::string file)
      : source_(std::move(source)), target_(std::move(target)), file_(std::move(file)) {}

  std::string translate(const std::string& text, std::stop_token stop) override {
    return translator().translate(text, stop);
  }
  using Translator::translate;

 private:
  Translator& translator() {
    std::lock_guard lock(mutex_);
    if (!translator_) translator_ = screen_text_module(file_).make_translator(source_, target_);
    return *translator_;
  }

  const std::string source_;
  const std::string target_;
  const std::string file_;
  std::mutex mutex_;
  std::unique_ptr<Translator> translator_;
};

}  // namespace

const ScreenTextModule& screen_text_module(const std::string& file) {
  static std::mutex mutex;
  static std::map<std::string, const ScreenTextModule*> loaded;
  std::lock_guard lock(mutex);
  if (const auto it = loaded.find(file); it != loaded.end()) return *it->second;
  std::string errors;
  for (const auto& candidate : mode_module_candidates(executable_path(), file)) {
    std::error_code ec;
    if (!std::filesystem::exists(candidate, ec)) continue;
    // Kept for the process's life: the engines it makes are.
    void* module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char* why = dlerror();
      errors += std::string(errors.empty() ? "" : "; ") + (why != nullptr ? why : candidate.string());
      continue;
    }
    using Entry = const ScreenTextModule* (*)();
    const auto entry = reinterpret_cast<Entry>(dlsym(module, SCREEN_TEXT_ENTRY));
    if (entry == nullptr) {
      errors += std::string(errors.empty() ? "" : "; ") + candidate.string() + " has no entry " + SCREEN_TEXT_ENTRY;
      continue;
    }
    const ScreenTextModule* made = entry();
    loaded.emplace(file, made);
    return *made;
  }
  throw std::runtime_error("the screen text module " + file + " cannot be loaded: " +
                           (errors.empty() ? "it is not installed beside the server" : errors));
}

std::unique_ptr<OcrEngine> make_deferred_ocr_engine(OcrLanguage language, std::filesystem::path tessdata,
                                                    std::string file) {
  return std::make_unique<DeferredOcrEngine>(std::move(language), std::move(tessdata), std::move(file));
}

std::unique_ptr<Translator> make_deferred_translator(std::string source, std::string target, std::string file) {
  return std::make_unique<DeferredTranslator>(std::move(source), std::move(target), std::move(file));
}

// The data is looked for now, so that start-up says which language is read or
// which package to install; Tesseract itself loads it with the first recognition.
std::unique_ptr<OcrEngine> make_ocr_engine() {
  const auto wanted = profile_languages([](const char* name) { return std::getenv(name); });
  auto dir = tessdata_dir();
  const auto language = first_installed(wanted, [&](const std::string& code) {
    std::error_code ec;
    return std::filesystem::is_regular_file(dir / (code + ".traineddata"), ec);
  });
  if (!language) throw std::runtime_error(missing_language_text(wanted));
  return make_deferred_ocr_engine(*language, std::move(dir));
}

std::unique_ptr<Translator> make_translator(const std::string& source, const std::string& target) {
  return make_deferred_translator(source, target);
}

}  // namespace vt::platform
