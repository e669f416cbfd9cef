#pragma once

#include "platform/translator.h"

#include <memory>
#include <string>

namespace vt::platform {

// Translation over HTTP with libcurl, from `source` to `target` (language
// codes, "auto" for the source). VELMORA_TRANSLATE_URL replaces the
// service's address.
std::unique_ptr<Translator> make_curl_translator(const std::string& source, const std::string& target);

}  // namespace vt::platform
