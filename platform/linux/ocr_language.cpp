#include "platform/linux/ocr_language.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

namespace vt::platform {
namespace {

struct KnownLanguage {
  std::string_view iso;  // two-letter code of the locale
  std::string_view code;
  std::string_view name;
};

// Languages that Debian ships trained data for, by the two-letter code a
// locale carries. Chinese takes the simplified script unless the locale's
// territory says otherwise (see tesseract_code()).
constexpr std::array<KnownLanguage, 26> kKnown{{
    {"en", "eng", "English"},    {"tr", "tur", "Turkish"},   {"de", "deu", "German"},
    {"fr", "fra", "French"},     {"es", "spa", "Spanish"},   {"it", "ita", "Italian"},
    {"pt", "por", "Portuguese"}, {"nl", "nld", "Dutch"},     {"ru", "rus", "Russian"},
    {"pl", "pol", "Polish"},     {"uk", "ukr", "Ukrainian"}, {"cs", "ces", "Czech"},
    {"sv", "swe", "Swedish"},    {"da", "dan", "Danish"},    {"fi", "fin", "Finnish"},
    {"nb", "nor", "Norwegian"},  {"no", "nor", "Norwegian"}, {"el", "ell", "Greek"},
    {"hu", "hun", "Hungarian"},  {"ro", "ron", "Romanian"},  {"ar", "ara", "Arabic"},
    {"ja", "jpn", "Japanese"},   {"ko", "kor", "Korean"},    {"az", "aze", "Azerbaijani"},
    {"bg", "bul", "Bulgarian"},  {"zh", "chi_sim", "Chinese"},
}};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "tr_TR.UTF-8@euro" -> language "tr", territory "TR".
std::optional<OcrLanguage> from_locale(std::string_view locale) {
  const std::string_view base = locale.substr(0, locale.find_first_of(".@"));
  if (base.empty()) return std::nullopt;
  if (base == "C" || base == "POSIX") return OcrLanguage{"eng", "English"};
  const auto underscore = base.find('_');
  const std::string iso = lower(base.substr(0, underscore));
  const std::string territory = underscore == std::string_view::npos ? "" : std::string(base.substr(underscore + 1));
  if (iso.size() < 2 || iso.size() > 3 || !std::all_of(iso.begin(), iso.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    return std::nullopt;
  }
  for (const auto& known : kKnown) {
    if (known.iso != iso) continue;
    if (iso == "zh" && (territory == "TW" || territory == "HK")) return OcrLanguage{"chi_tra", "Chinese"};
    return OcrLanguage{std::string(known.code), std::string(known.name)};
  }
  return OcrLanguage{iso, iso};
}

}  // namespace

std::vector<OcrLanguage> profile_languages(const std::function<const char*(const char*)>& getenv_fn) {
  std::vector<std::string> values;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* v = getenv_fn(name); v != nullptr && *v != '\0') values.emplace_back(v);
  }
  if (const char* list = getenv_fn("LANGUAGE"); list != nullptr) {
    std::string_view rest(list);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      if (colon != 0) values.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  std::vector<OcrLanguage> out;
  for (const auto& value : values) {
    auto language = from_locale(value);
    if (!language) continue;
    const bool seen = std::any_of(out.begin(), out.end(), [&](const OcrLanguage& l) { return l.code == language->code; });
    if (!seen) out.push_back(std::move(*language));
  }
  // With no locale at all the C locale is in force.
  if (values.empty()) out.push_back({"eng", "English"});
  return out;
}

std::optional<OcrLanguage> first_installed(const std::vector<OcrLanguage>& languages,
                                           const std::function<bool(const std::string& code)>& installed) {
  for (const auto& language : languages) {
    if (installed(language.code)) return language;
  }
  return std::nullopt;
}

std::string missing_language_text(const std::vector<OcrLanguage>& languages) {
  std::string text = "no recognition data installed for the profile's languages (";
  for (std::size_t i = 0; i < languages.size(); ++i) {
    std::string package = "tesseract-ocr-" + languages[i].code;
    std::replace(package.begin(), package.end(), '_', '-');
    if (i > 0) text += "; ";
    text += languages[i].display_name + ": package " + package;
  }
  if (languages.empty()) text += "none could be read from the locale";
  return text + ")";
}

std::filesystem::path tessdata_dir() {
  const char* prefix = std::getenv("TESSDATA_PREFIX");
  if (prefix != nullptr && *prefix != '\0') return prefix;
  return "/usr/share/tesseract-ocr/5/tessdata";
}

}  // namespace vt::platform
