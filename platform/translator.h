#pragma once

#include <memory>
#include <string>

namespace vt::platform {

// Translates text. translate() may be called from several threads at once and
// blocks for at most a few seconds; failures throw std::runtime_error.
class Translator {
 public:
  virtual ~Translator() = default;
  virtual std::string translate(const std::string& text) = 0;
};

std::unique_ptr<Translator> make_translator(const std::string& source, const std::string& target);

}  // namespace vt::platform
