#pragma once

#include <memory>
#include <stop_token>
#include <string>

namespace vt::platform {

// Translates text. translate() may be called from several threads at once and
// blocks for at most a few seconds, less when a stop is requested on `stop`;
// failures (and a stop) throw std::runtime_error.
class Translator {
 public:
  virtual ~Translator() = default;
  virtual std::string translate(const std::string& text, std::stop_token stop) = 0;
  std::string translate(const std::string& text) { return translate(text, {}); }
};

std::unique_ptr<Translator> make_translator(const std::string& source, const std::string& target);

}  // namespace vt::platform
