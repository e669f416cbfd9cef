#include "platform/linux/xdg_desktop_entries.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace vt::platform::xdg {
namespace {

namespace fs = std::filesystem;

// Settings files are small; a larger one is not read (nor trusted) whole.
constexpr std::uintmax_t LARGEST_FILE = 1024 * 1024;

std::vector<fs::path> path_list(const char* value, std::string_view fallback) {
  std::string text = value != nullptr && *value != '\0' ? value : std::string(fallback);
  std::vector<fs::path> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ':')) {
    // The XDG base directory rules take absolute paths only.
    if (!item.empty() && item.front() == '/') out.emplace_back(item);
  }
  return out;
}

std::vector<std::string> split(std::string_view text, char by) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(by, start), text.size());
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// The groups of a key file: group name -> key -> value (localised keys kept
// under their full name, which no lookup here asks for).
using KeyFile = std::map<std::string, std::map<std::string, std::string>, std::less<>>;

std::optional<KeyFile> read_key_file(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > LARGEST_FILE) return std::nullopt;
  std::ifstream in(path);
  if (!in) return std::nullopt;
  KeyFile file;
  std::map<std::string, std::string>* group = nullptr;
  std::string line;
  while (std::getline(in, line)) {
    const std::string t = trim(line);
    if (t.empty() || t.front() == '#') continue;
    if (t.front() == '[' && t.back() == ']') {
      group = &file[t.substr(1, t.size() - 2)];
      continue;
    }
    const auto eq = t.find('=');
    if (group == nullptr || eq == std::string::npos) continue;
    // The first of a repeated key counts.
    group->emplace(trim(std::string_view(t).substr(0, eq)), trim(std::string_view(t).substr(eq + 1)));
  }
  return file;
}

const std::string* find_value(const KeyFile& file, std::string_view group, std::string_view key) {
  const auto g = file.find(group);
  if (g == file.end()) return nullptr;
  const auto k = g->second.find(std::string(key));
  return k == g->second.end() ? nullptr : &k->second;
}

std::vector<std::string> list_value(const KeyFile& file, std::string_view group, std::string_view key) {
  const std::string* value = find_value(file, group, key);
  return value != nullptr ? split(*value, ';') : std::vector<std::string>{};
}

bool program_exists(const std::string& program) {
  if (program.empty()) return false;
  if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  for (const auto& dir : split(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin", ':')) {
    if (access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The installed desktop entries: id -> the file of highest priority. An id
// is the path below applications/ with '/' written as '-'.
class Entries {
 public:
  explicit Entries(const Dirs& dirs) {
    for (const auto& data : dirs.data) {
      const fs::path root = data / "applications";
      std::error_code ec;
      if (!fs::is_directory(root, ec)) continue;
      auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
      for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it.depth() > 4) it.disable_recursion_pending();
        const fs::path& p = it->path();
        if (p.extension() != ".desktop" || !it->is_regular_file(ec)) continue;
        std::string id = fs::relative(p, root, ec).generic_string();
        for (char& c : id) {
          if (c == '/') c = '-';
        }
        files_.emplace(std::move(id), p);  // an earlier data folder wins
      }
    }
  }

  // The entry if it is installed and can run.
  const KeyFile* usable(const std::string& id) {
    const auto f = files_.find(id);
    if (f == files_.end()) return nullptr;
    auto [cached, fresh] = parsed_.try_emplace(id);
    if (fresh) {
      auto file = read_key_file(f->second);
      if (file && runnable(*file)) cached->second = std::move(*file);
    }
    return cached->second ? &*cached->second : nullptr;
  }

  const std::map<std::string, fs::path>& files() const { return files_; }

 private:
  static bool runnable(const KeyFile& file) {
    constexpr std::string_view group = "Desktop Entry";
    const std::string* hidden = find_value(file, group, "Hidden");
    if (hidden != nullptr && *hidden == "true") return false;
    const std::string* type = find_value(file, group, "Type");
    if (type != nullptr && *type != "Application") return false;
    const std::string* exec = find_value(file, group, "Exec");
    if (exec == nullptr || exec->empty()) return false;
    const std::string* try_exec = find_value(file, group, "TryExec");
    return try_exec == nullptr || program_exists(*try_exec);
  }

  std::map<std::string, fs::path> files_;
  std::map<std::string, std::optional<KeyFile>> parsed_;
};

// The mimeapps.list files in priority order: per folder the desktop's own
// list first, then the common one.
std::vector<fs::path> mimeapps_lists(const Dirs& dirs) {
  std::vector<fs::path> folders = dirs.config;
  for (const auto& data : dirs.data) folders.push_back(data / "applications");
  std::vector<fs::path> out;
  for (const auto& folder : folders) {
    for (const auto& desktop : dirs.desktops) out.push_back(folder / (desktop + "-mimeapps.list"));
    out.push_back(folder / "mimeapps.list");
  }
  return out;
}

bool lists(const std::vector<std::string>& values, std::string_view wanted) {
  for (const auto& v : values) {
    if (v == wanted) return true;
  }
  return false;
}

}  // namespace

Dirs Dirs::from_environment() {
  const char* home = std::getenv("HOME");
  const std::string h = home != nullptr ? home : "";
  Dirs dirs;
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  dirs.config = path_list(config_home, h.empty() ? "" : h + "/.config");
  for (auto& p : path_list(std::getenv("XDG_CONFIG_DIRS"), "/etc/xdg")) dirs.config.push_back(std::move(p));
  dirs.data = path_list(std::getenv("XDG_DATA_HOME"), h.empty() ? "" : h + "/.local/share");
  for (auto& p : path_list(std::getenv("XDG_DATA_DIRS"), "/usr/local/share:/usr/share")) dirs.data.push_back(std::move(p));
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  for (auto& d : split(desktops != nullptr ? desktops : "", ':')) {
    for (char& c : d) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    dirs.desktops.push_back(std::move(d));
  }
  return dirs;
}

std::optional<std::string> find_handler(const Dirs& dirs, std::string_view mime_type) {
  Entries entries(dirs);
  const std::string type(mime_type);
  std::set<std::string> removed;
  std::vector<std::string> added;
  for (const auto& path : mimeapps_lists(dirs)) {
    const auto file = read_key_file(path);
    if (!file) continue;
    for (const auto& id : list_value(*file, "Default Applications", type)) {
      if (!removed.contains(id) && entries.usable(id) != nullptr) return id;
    }
    for (auto& id : list_value(*file, "Added Associations", type)) {
      if (!removed.contains(id)) added.push_back(std::move(id));
    }
    for (auto& id : list_value(*file, "Removed Associations", type)) removed.insert(std::move(id));
  }
  for (const auto& id : added) {
    if (entries.usable(id) != nullptr) return id;
  }
  for (const auto& [id, path] : entries.files()) {
    if (removed.contains(id)) continue;
    const KeyFile* entry = entries.usable(id);
    if (entry != nullptr && lists(list_value(*entry, "Desktop Entry", "MimeType"), type)) return id;
  }
  return std::nullopt;
}

}  // namespace vt::platform::xdg
