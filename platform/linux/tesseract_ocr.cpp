// Recognition with Tesseract 5. A TessBaseAPI must not be used by two
// threads at once, so the engine keeps a small pool of them: a call takes
// an idle instance (or loads one) and gives it back when done. The pool
// never grows beyond the number of callers at once, nor beyond its bound. Each instance holds its own copy of the recognition model (about
// 17 MiB for one language), which is why none is kept at start-up and an
// idle one is released after a while, and at most a few are loaded at once
// whatever the number of callers.

#include "platform/linux/tesseract_ocr.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>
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

}  // namespace

// The loaded models of one engine, and the thread that releases those left
// idle. Loads and releases happen one at a time (load_mutex_): Tesseract
// shares its word lists between instances through a process-wide cache.
class TesseractOcr::Pool {
 public:
  using Clock = std::chrono::steady_clock;

  Pool(const OcrLanguage& language, std::filesystem::path tessdata, OcrTuning tuning, std::chrono::milliseconds keep_idle,
       std::size_t max_models)
      : language_(language),
        tessdata_(std::move(tessdata)),
        tuning_(tuning),
        keep_idle_(keep_idle),
        max_models_(std::max<std::size_t>(1, max_models)) {
    std::vector<ApiPtr> proof;
    loaded_ = 1;
    proof.push_back(load());
    release(std::move(proof));
    housekeeper_ = std::jthread([this](std::stop_token stop) { housekeeping(stop); });
  }

  // A model for the caller alone until give_back(); waits while max_models
  // are loaded and in use. Throws std::runtime_error when the data cannot
  // be loaded.
  ApiPtr take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !idle_.empty() || loaded_ < max_models_; });
    if (!idle_.empty()) {
      ApiPtr api = std::move(idle_.back().api);
      idle_.pop_back();
      return api;
    }
    ++loaded_;  // counted before it is there, so that no other caller loads past the bound
    lock.unlock();
    try {
      return load();
    } catch (...) {
      lock.lock();
      --loaded_;
      lock.unlock();
      changed_.notify_all();
      throw;
    }
  }

  // `api` has been cleared of its picture.
  void give_back(ApiPtr api) {
    {
      std::lock_guard lock(mutex_);
      idle_.push_back({std::move(api), Clock::now()});
    }
    changed_.notify_all();
  }

  std::size_t loaded() const {
    std::lock_guard lock(mutex_);
    return loaded_;
  }

 private:
  struct Idle {
    ApiPtr api;
    Clock::time_point since;
  };

  // The caller has counted the model in loaded_.
  ApiPtr load() {
    std::lock_guard serial(load_mutex_);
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

  void release(std::vector<ApiPtr> models) {
    const std::size_t count = models.size();
    {
      std::lock_guard serial(load_mutex_);
      models.clear();
      // The word lists stay in Tesseract's cache after their last user.
      tesseract::TessBaseAPI::ClearPersistentCache();
      // glibc keeps freed heap for later allocations; without this the
      // process would stay as large as with the model loaded.
      malloc_trim(0);
    }
    {
      std::lock_guard lock(mutex_);
      loaded_ -= count;
    }
    changed_.notify_all();
  }

  // Releases every model that has been idle for keep_idle_. The idle list is
  // oldest first: callers take from its end.
  void housekeeping(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      if (idle_.empty()) {
        changed_.wait(lock, stop, [&] { return !idle_.empty(); });
        continue;
      }
      const auto due = idle_.front().since + keep_idle_;
      if (Clock::now() < due) {
        changed_.wait_until(lock, stop, due, [] { return false; });
        continue;
      }
      std::vector<ApiPtr> expired;
      const auto now = Clock::now();
      auto it = idle_.begin();
      for (; it != idle_.end() && it->since + keep_idle_ <= now; ++it) expired.push_back(std::move(it->api));
      idle_.erase(idle_.begin(), it);
      lock.unlock();
      release(std::move(expired));
      lock.lock();
    }
  }

  const OcrLanguage language_;
  const std::filesystem::path tessdata_;
  const OcrTuning tuning_;
  const std::chrono::milliseconds keep_idle_;
  const std::size_t max_models_;
  std::mutex load_mutex_;
  mutable std::mutex mutex_;  // guards idle_ and loaded_
  std::condition_variable_any changed_;
  std::vector<Idle> idle_;
  std::size_t loaded_ = 0;
  // Last: it stops, and is joined, before the rest goes.
  std::jthread housekeeper_;
};

TesseractOcr::TesseractOcr(OcrLanguage language, std::filesystem::path tessdata, OcrTuning tuning,
                           std::chrono::milliseconds keep_idle, std::size_t max_models)
    : language_(std::move(language)), tuning_(tuning) {
  // Leptonica reports on standard error what Tesseract then handles (an
  // empty region, say); the engine's callers get failures as exceptions.
  setMsgSeverity(L_SEVERITY_NONE);
  pool_ = std::make_unique<Pool>(language_, std::move(tessdata), tuning_, keep_idle, max_models);
}

TesseractOcr::~TesseractOcr() = default;

std::string TesseractOcr::language_name() const { return language_.display_name; }

std::size_t TesseractOcr::loaded_models() const { return pool_->loaded(); }

std::string TesseractOcr::recognize(std::span<const std::uint8_t> bmp, std::stop_token stop) {
  const auto stopped = [&] {
    if (stop.stop_requested()) throw std::runtime_error("text recognition was stopped");
  };
  stopped();
  PixPtr picture = prepare(bmp, tuning_);
  ApiPtr api = pool_->take();
  struct GiveBack {
    Pool& pool;
    ApiPtr& api;
    ~GiveBack() {
      if (api) {
        api->Clear();
        pool.give_back(std::move(api));
      }
    }
  } give_back{*pool_, api};

  api->SetImage(picture.get());
  // Screen pixels are about 96 per inch; telling so keeps Tesseract from
  // guessing (and from warning about it).
  api->SetSourceResolution(96 * std::max(1, tuning_.scale));
  // Tesseract asks between words whether to go on: a whole screen takes
  // seconds, and a server that is ending does not wait for them.
  tesseract::ETEXT_DESC monitor;
  monitor.cancel = [](void* token, int) { return static_cast<std::stop_token*>(token)->stop_requested(); };
  monitor.cancel_this = &stop;
  const int rc = api->Recognize(&monitor);
  stopped();
  if (rc != 0) throw std::runtime_error("text recognition failed");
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

std::unique_ptr<TesseractOcr> make_tesseract_engine(const OcrLanguage& language, const std::filesystem::path& tessdata,
                                                    OcrTuning tuning, std::chrono::milliseconds keep_idle,
                                                    std::size_t max_models) {
  return std::make_unique<TesseractOcr>(language, tessdata, tuning, keep_idle, max_models);
}

}  // namespace vt::platform
