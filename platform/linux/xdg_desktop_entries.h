#pragma once

// The freedesktop.org desktop entries and MIME application lists: which
// installed program opens a MIME type (or a URI scheme, "x-scheme-handler/<scheme>").

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::platform::xdg {

struct Dirs {
  std::vector<std::filesystem::path> config;  // XDG_CONFIG_HOME, then XDG_CONFIG_DIRS
  std::vector<std::filesystem::path> data;    // XDG_DATA_HOME, then XDG_DATA_DIRS
  std::vector<std::string> desktops;          // XDG_CURRENT_DESKTOP, lower case

  // From the environment, with the XDG base directory defaults (~/.config,
  // /etc/xdg, ~/.local/share, /usr/local/share:/usr/share).
  static Dirs from_environment();
};

// The id of the installed desktop entry that opens `mime_type` ("steam.desktop"),
// or nothing. Defaults of the mimeapps.list files first, then their added
// associations, then any installed entry that lists the type, each minus
// the associations removed in a file of higher priority. An entry counts as
// installed when its file is found under a data folder's applications/, is
// not Hidden, has an Exec line, and its TryExec (if any) is a program that exists.
std::optional<std::string> find_handler(const Dirs& dirs, std::string_view mime_type);

}  // namespace vt::platform::xdg
