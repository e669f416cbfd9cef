// Translation over HTTP with libcurl. The service answers a JSON array whose
// first element lists segments; the first member of each segment is a piece
// of the translation.

#include "platform/translator.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace vt::platform {
namespace {

constexpr const char* kDefaultBase = "https://translate.googleapis.com";
constexpr long kTimeoutMs = 5000;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

size_t append(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

class CurlTranslator final : public Translator {
 public:
  CurlTranslator(std::string source, std::string target) : source_(std::move(source)), target_(std::move(target)) {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl cannot start");
    const char* base = std::getenv("VELMORA_TRANSLATE_URL");
    base_ = (base != nullptr && *base != '\0') ? base : kDefaultBase;
  }

  std::string translate(const std::string& text) override {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw std::runtime_error("libcurl cannot create a request");
    std::unique_ptr<char, CurlFree> q(curl_easy_escape(curl.get(), text.data(), static_cast<int>(text.size())));
    const std::string url = base_ + "/translate_a/single?client=gtx&sl=" + source_ + "&tl=" + target_ +
                            "&dt=t&q=" + (q ? q.get() : "");
    std::string body;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, kTimeoutMs);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(curl.get());
    if (rc != CURLE_OK) throw std::runtime_error(std::string("translation request failed: ") + curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) throw std::runtime_error("translation service answered HTTP " + std::to_string(status));
    return parse(body);
  }

 private:
  static std::string parse(const std::string& body) {
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_array() || doc.empty() || !doc[0].is_array()) {
      throw std::runtime_error("translation service sent an answer of unknown form");
    }
    std::string out;
    for (const auto& segment : doc[0]) {
      if (segment.is_array() && !segment.empty() && segment[0].is_string()) out += segment[0].get<std::string>();
    }
    return out;
  }

  std::string source_;
  std::string target_;
  std::string base_;
};

}  // namespace

std::unique_ptr<Translator> make_translator(const std::string& source, const std::string& target) {
  return std::make_unique<CurlTranslator>(source, target);
}

}  // namespace vt::platform
