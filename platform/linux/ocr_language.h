#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vt::platform {

// A recognition language as Tesseract names its trained data.
struct OcrLanguage {
  std::string code;          // "tur", "eng"
  std::string display_name;  // in English: "Turkish"
};

// The profile's languages in order of preference, from the locale
// variables: LC_ALL, LC_MESSAGES, LANG, then each entry of LANGUAGE's
// colon-separated list. "tr_TR.UTF-8" and "tr" give Turkish; "C" and
// "POSIX" (also with a codeset) give English; empty values are skipped,
// unknown languages are kept with their two-letter code so that the
// failure can name them. No duplicates.
std::vector<OcrLanguage> profile_languages(const std::function<const char*(const char*)>& getenv_fn);

// The first of `languages` whose data is installed, or nothing.
std::optional<OcrLanguage> first_installed(const std::vector<OcrLanguage>& languages,
                                           const std::function<bool(const std::string& code)>& installed);

// The failure text when nothing of the profile is installed: names the
// Debian data package of each language asked for.
std::string missing_language_text(const std::vector<OcrLanguage>& languages);

// Where Tesseract's trained data is looked for: TESSDATA_PREFIX, else
// Debian's folder.
std::filesystem::path tessdata_dir();

}  // namespace vt::platform
