#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vt::server {

// A file the page loads beside itself: its bytes and the Content-Type to send.
struct StaticFile {
  std::string body;
  std::string_view content_type;
};

// The Content-Type for a file the page may load, by the name it is asked for:
// only `[a-z0-9-]+` followed by ".js", ".css", ".svg" or ".png". Any other
// name (dots, slashes, capitals, other kinds) has none, so a request can never
// leave the one folder or reach a file the page does not ship.
std::optional<std::string_view> static_content_type(std::string_view name);

// Reads `name` from `folder`; nothing when the name is not allowed or the file
// cannot be read.
std::optional<StaticFile> read_static_file(const std::filesystem::path& folder, std::string_view name);

}  // namespace vt::server
