#include "engine/config.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace vt {

std::filesystem::path app_data_dir_for(bool windows, const char* appdata, const std::filesystem::path& home) {
  if (windows && appdata != nullptr && *appdata != '\0') {
    return std::filesystem::path(appdata) / "Velmora" / "Tandrix";
  }
  return home / ".velmora_tandrix";
}

std::filesystem::path home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return home;
  }
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "/";
}

std::filesystem::path Config::get_app_data_dir() {
#ifdef _WIN32
  constexpr bool windows = true;
#else
  constexpr bool windows = false;
#endif
  auto dir = app_data_dir_for(windows, std::getenv("APPDATA"), home_directory());
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace vt
