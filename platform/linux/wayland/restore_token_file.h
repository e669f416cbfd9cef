#pragma once

#include <filesystem>
#include <string>

namespace vt::platform::wayland {

// The desktop portal's restore token, kept between runs in a file that only
// this user may read (mode 0600): with it, the portal restores the remote
// control the PC allowed before without asking again. The token is as good
// as that permission, so nothing logs it. An empty path keeps nothing.
class RestoreTokenFile {
 public:
  explicit RestoreTokenFile(std::filesystem::path path) : path_(std::move(path)) {}

  // The kept token; empty when there is none or it is not one the portal
  // could have given (too long, or not printable text).
  std::string load() const;
  // Replaces the kept token; false when it could not be written.
  bool save(const std::string& token) const;
  void drop() const;

 private:
  std::filesystem::path path_;
};

}  // namespace vt::platform::wayland
