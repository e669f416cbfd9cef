// Translation over HTTP with libcurl:
//   GET {base}/translate_a/single?client=gtx&sl=..&tl=..&dt=t&q={text}
// The service answers a JSON array whose first element lists segments; the
// first member of each segment is a piece of the translation. Every failure
// throws one short line (curl's error or the HTTP status, never the body).

#include "platform/linux/curl_translator.h"

#include "platform/linux/translate_pieces.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace vt::platform {
namespace {

constexpr const char* kDefaultBase = "https://translate.googleapis.com";
constexpr long kTimeoutMs = 5000;
constexpr long kConnectTimeoutMs = 3000;
// The service refuses longer request lines; a longer text goes in pieces.
constexpr std::size_t kMaxEncodedQuery = 5000;
// An answer is a few times the text; anything far larger is not one.
constexpr std::size_t kMaxAnswerBytes = 4 << 20;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

size_t append(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  if (body->size() + size * count > kMaxAnswerBytes) return 0;  // curl then fails the transfer
  body->append(data, size * count);
  return size * count;
}

int stop_requested(void* token, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(token)->stop_requested() ? 1 : 0;
}

std::string parse(const std::string& body) {
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_array() || doc.empty() || !doc[0].is_array()) {
    throw std::runtime_error("translation service sent an answer of unknown form");
  }
  std::string out;
  for (const auto& segment : doc[0]) {
    if (!segment.is_array() || segment.empty()) {
      throw std::runtime_error("translation service sent an answer of unknown form");
    }
    // A segment without a translated piece (null) adds nothing.
    if (segment[0].is_string()) {
      out += segment[0].get<std::string>();
    } else if (!segment[0].is_null()) {
      throw std::runtime_error("translation service sent an answer of unknown form");
    }
  }
  return out;
}

class CurlTranslator final : public Translator {
 public:
  CurlTranslator(std::string source, std::string target) : source_(std::move(source)), target_(std::move(target)) {
    const char* base = std::getenv("VELMORA_TRANSLATE_URL");
    base_ = (base != nullptr && *base != '\0') ? base : kDefaultBase;
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
  }

  std::string translate(const std::string& text, std::stop_token stop) override {
    if (url_encoded_size(text) <= kMaxEncodedQuery) return request(text, stop);
    std::string joined;
    for (const auto& piece : split_for_url(text, kMaxEncodedQuery)) {
      if (!joined.empty()) joined += ' ';
      joined += request(piece, stop);
    }
    return joined;
  }
  using Translator::translate;

 private:
  std::string request(const std::string& text, std::stop_token& stop) const {
    if (stop.stop_requested()) throw std::runtime_error("translation was stopped");
    // libcurl starts its TLS library with the first translation, not with
    // the server: most sessions never translate, and a started TLS library
    // keeps a few megabytes of the server's memory resident.
    static const bool started = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!started) throw std::runtime_error("libcurl cannot start");
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw std::runtime_error("libcurl cannot create a request");
    const auto escape = [&](const std::string& s) {
      std::unique_ptr<char, CurlFree> e(curl_easy_escape(curl.get(), s.data(), static_cast<int>(s.size())));
      if (!e) throw std::runtime_error("libcurl cannot encode the text");
      return std::string(e.get());
    };
    const std::string url = base_ + "/translate_a/single?client=gtx&sl=" + escape(source_) + "&tl=" +
                            escape(target_) + "&dt=t&q=" + escape(text);
    std::string body;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, kTimeoutMs);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    // Asked several times a second: a server that is ending does not wait
    // out the time-out.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, stop_requested);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &stop);
    const CURLcode rc = curl_easy_perform(curl.get());
    if (rc == CURLE_ABORTED_BY_CALLBACK) throw std::runtime_error("translation was stopped");
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      throw std::runtime_error("translation service did not answer within " + std::to_string(kTimeoutMs / 1000) + " s");
    }
    if (rc != CURLE_OK) throw std::runtime_error(std::string("translation request failed: ") + curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) throw std::runtime_error("translation service answered HTTP " + std::to_string(status));
    return parse(body);
  }

  std::string source_;
  std::string target_;
  std::string base_;
};

}  // namespace

std::unique_ptr<Translator> make_curl_translator(const std::string& source, const std::string& target) {
  return std::make_unique<CurlTranslator>(source, target);
}

}  // namespace vt::platform
