// Recognition with Tesseract 5. A TessBaseAPI must not be used by two
// threads at once, so the engine keeps a small pool of them: a call takes
// an idle instance (or makes one) and gives it back when done. The pool
// never grows beyond the number of callers at once, which the worker pool
// bounds.

#include "platform/linux/tesseract_ocr.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace vt::platform {
namespace {

struct PixDeleter {
  void operator()(Pix* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

struct ApiDeleter {
  void operator()(tesseract::TessBaseAPI* api) const {
    api->End();
    delete api;
  }
};
using ApiPtr = std::unique_ptr<tesseract::TessBaseAPI, ApiDeleter>;

struct TextDeleter {
  void operator()(char* p) const { delete[] p; }
};

std::string trim(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

// Grey, dark text on a light background, scaled: what the recogniser reads best.
PixPtr prepare(std::span<const std::uint8_t> bmp, const OcrTuning& tuning) {
  PixPtr decoded(pixReadMem(bmp.data(), bmp.size()));
  if (!decoded) throw std::runtime_error("the crop is not a readable bitmap");
  PixPtr grey(pixGetDepth(decoded.get()) == 32 ? pixConvertRGBToLuminance(decoded.get())
                                               : pixConvertTo8(decoded.get(), 0));
  if (!grey) throw std::runtime_error("the crop cannot be turned grey");

  bool invert = false;
  if (tuning.polarity != OcrTuning::Polarity::keep) {
    const int w = static_cast<int>(pixGetWidth(grey.get()));
    const int h = static_cast<int>(pixGetHeight(grey.get()));
    std::vector<std::uint64_t> histogram(256, 0);
    std::uint64_t sum = 0;
    for (int y = 0; y < h; ++y) {
      const l_uint32* line = pixGetData(grey.get()) + static_cast<std::ptrdiff_t>(y) * pixGetWpl(grey.get());
      for (int x = 0; x < w; ++x) {
        const auto v = GET_DATA_BYTE(line, x);
        ++histogram[v];
        sum += v;
      }
    }
    const std::uint64_t count = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h);
    if (tuning.polarity == OcrTuning::Polarity::mean_below_half) {
      invert = count > 0 && sum < 128 * count;
    } else {
      std::uint64_t below = 0;
      for (int v = 0; v < 128; ++v) below += histogram[static_cast<std::size_t>(v)];
      invert = 2 * below > count;  // the median lies in the dark half
    }
  }
  if (invert) pixInvert(grey.get(), grey.get());
  if (tuning.scale > 1) {
    const auto s = static_cast<l_float32>(tuning.scale);
    PixPtr scaled(pixScaleGrayLI(grey.get(), s, s));
    if (!scaled) throw std::runtime_error("the crop cannot be scaled");
    return scaled;
  }
  return grey;
}

class TesseractEngine final : public OcrEngine {
 public:
  TesseractEngine(OcrLanguage language, std::filesystem::path tessdata, OcrTuning tuning)
      : language_(std::move(language)), tessdata_(std::move(tessdata)), tuning_(tuning) {
    // Leptonica reports on standard error what Tesseract then handles (an
    // empty region, say); the engine's callers get failures as exceptions.
    setMsgSeverity(L_SEVERITY_NONE);
    idle_.push_back(make_api());
  }

  std::string language_name() const override { return language_.display_name; }

  std::string recognize(std::span<const std::uint8_t> bmp) override {
    PixPtr picture = prepare(bmp, tuning_);
    ApiPtr api = take();
    struct GiveBack {
      TesseractEngine& engine;
      ApiPtr& api;
      ~GiveBack() {
        if (api) {
          api->Clear();
          engine.give_back(std::move(api));
        }
      }
    } give_back{*this, api};

    api->SetImage(picture.get());
    // Screen pixels are about 96 per inch; telling so keeps Tesseract from
    // guessing (and from warning about it).
    api->SetSourceResolution(96 * std::max(1, tuning_.scale));
    if (api->Recognize(nullptr) != 0) throw std::runtime_error("text recognition failed");
    std::string joined;
    std::unique_ptr<tesseract::ResultIterator> it(api->GetIterator());
    if (it) {
      do {
        std::unique_ptr<char, TextDeleter> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
        if (!text) continue;
        std::string line = trim(text.get());
        if (line.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += line;
      } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    return trim(std::move(joined));
  }

 private:
  ApiPtr make_api() {
    std::lock_guard lock(init_mutex_);
    ApiPtr api(new tesseract::TessBaseAPI());
    if (api->Init(tessdata_.c_str(), language_.code.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
      throw std::runtime_error("Tesseract cannot load the " + language_.display_name + " data from " +
                               tessdata_.string());
    }
    api->SetPageSegMode(static_cast<tesseract::PageSegMode>(tuning_.page_mode));
    // Tesseract's own diagnostics would otherwise go to standard error on
    // every call; the server reports failures itself.
    api->SetVariable("debug_file", "/dev/null");
    // The crop is already dark-on-light: Tesseract's second, inverted
    // reading of every unsure line would only cost time.
    if (tuning_.polarity != OcrTuning::Polarity::keep) api->SetVariable("tessedit_do_invert", "0");
    return api;
  }

  ApiPtr take() {
    {
      std::lock_guard lock(pool_mutex_);
      if (!idle_.empty()) {
        ApiPtr api = std::move(idle_.back());
        idle_.pop_back();
        return api;
      }
    }
    return make_api();
  }

  void give_back(ApiPtr api) {
    std::lock_guard lock(pool_mutex_);
    idle_.push_back(std::move(api));
  }

  const OcrLanguage language_;
  const std::filesystem::path tessdata_;
  const OcrTuning tuning_;
  std::mutex init_mutex_;
  std::mutex pool_mutex_;
  std::vector<ApiPtr> idle_;
};

}  // namespace

std::filesystem::path tessdata_dir() {
  const char* prefix = std::getenv("TESSDATA_PREFIX");
  if (prefix != nullptr && *prefix != '\0') return prefix;
  return "/usr/share/tesseract-ocr/5/tessdata";
}

std::unique_ptr<OcrEngine> make_tesseract_engine(const OcrLanguage& language, const std::filesystem::path& tessdata,
                                                 OcrTuning tuning) {
  return std::make_unique<TesseractEngine>(language, tessdata, tuning);
}

std::unique_ptr<OcrEngine> make_ocr_engine() {
  const auto wanted = profile_languages([](const char* name) { return std::getenv(name); });
  const auto dir = tessdata_dir();
  const auto language = first_installed(wanted, [&](const std::string& code) {
    std::error_code ec;
    return std::filesystem::is_regular_file(dir / (code + ".traineddata"), ec);
  });
  if (!language) throw std::runtime_error(missing_language_text(wanted));
  return make_tesseract_engine(*language, dir, {});
}

}  // namespace vt::platform
