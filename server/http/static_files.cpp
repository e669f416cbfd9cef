#include "server/http/static_files.h"

#include <array>
#include <fstream>
#include <iterator>
#include <utility>

namespace vt::server {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> TYPES{{
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
}};

bool stem_allowed(std::string_view stem) {
  if (stem.empty()) return false;
  for (const char c : stem) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> static_content_type(std::string_view name) {
  for (const auto& [extension, type] : TYPES) {
    if (name.size() > extension.size() && name.ends_with(extension) &&
        stem_allowed(name.substr(0, name.size() - extension.size()))) {
      return type;
    }
  }
  return std::nullopt;
}

std::optional<StaticFile> read_static_file(const std::filesystem::path& folder, std::string_view name) {
  const auto type = static_content_type(name);
  if (!type) return std::nullopt;
  const auto path = folder / std::string(name);
  // A folder (or anything else that is no plain file) under an allowed name is not served.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return StaticFile{std::move(body), *type};
}

}  // namespace vt::server
