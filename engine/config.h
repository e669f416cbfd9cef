#pragma once

#include <filesystem>
#include <string_view>

namespace vt {

// Application constants. No instances: everything is static.
struct Config {
  static constexpr std::string_view APP_NAME = "Velmora Tandrix";
  static constexpr std::string_view APP_VERSION = "1.0.0-beta";

  // The per-user writable directory, created with its parents on every call
  // (nothing is cached). Throws std::filesystem::filesystem_error when it
  // cannot be created; there is no fallback directory.
  static std::filesystem::path get_app_data_dir();
};

// The rule behind get_app_data_dir, with its inputs made explicit so that it
// can be checked without touching the environment. `appdata` is only
// consulted on Windows; elsewhere the home directory decides.
std::filesystem::path app_data_dir_for(bool windows, const char* appdata, const std::filesystem::path& home);

// The user's home directory: $HOME, else the password database, else "/".
std::filesystem::path home_directory();

}  // namespace vt
